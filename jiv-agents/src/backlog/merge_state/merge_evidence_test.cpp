/*
 * Checks the merge cross-check at three depths. The first tests hand the resolver scripted
 * answers, so the way two readings combine into a verdict can be stated as a table, and they cover
 * the parsing of a node's references and the refusal text on their own. The next fixture puts a
 * small shell script named `gh` first on PATH and looks at how process output becomes a state or
 * an error. The last runs the production reader against a seeded GitHub model. Both fixtures
 * change the process environment, and one test changes the current directory, so setup must come
 * before any read.
 */
#include "backlog/merge_state/merge_evidence.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testkit/test_env.h"

namespace jiv::backlog::merge_evidence {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

using Reading = Result<PrStateReading, PrReadError>;

// One recorded call. The arguments are copied, because the reader receives the optionals by
// reference and the test looks at them after the resolver has returned.
struct Read {
  std::int64_t pr;
  std::optional<std::string> repo;
  std::optional<fs::path> cwd;
};

// Answers by number and records what each read was asked.
struct Scripted {
  // Looked up with `at`, so a read of a number that was not scripted throws and fails the test
  // instead of passing unnoticed.
  std::map<std::int64_t, Reading> answers;
  std::vector<Read> reads;
  // The returned lambda holds `this`, so the Scripted object must stay in place and outlive the
  // resolver call that uses it.
  StateReader reader() {
    return [this](std::int64_t pr, const std::optional<std::string>& repo, const std::optional<fs::path>& cwd) {
      reads.push_back({pr, repo, cwd});
      return answers.at(pr);
    };
  }
};

Reading state(const char* s, std::optional<std::string> url = std::nullopt) { return PrStateReading{s, url}; }
// No kind is given, so the error is classified from its text: the table below expects "HTTP 404:
// Not Found" to come out as not_found and "timed out" to count as unavailability.
Reading fail(const char* text) { return Err(PrReadError::make(text)); }

// These also supply the repository: the resolver takes team/widgets from the URL, which is how the
// 404 remedy comes to say `team/widgets#15`.
const std::string kUrl12 = "https://github.com/team/widgets/pull/12";
const std::string kUrl15 = "https://github.com/team/widgets/pull/15";

TEST(MergeEvidence, VerdictOverTheReferences) {
  // `a` answers for PR 12 and `b` for PR 15, in that order. The rows fix the precedence: merged
  // beats everything, a definite failure such as a 404 beats an open PR, an open PR beats a
  // time-out, and a time-out beats a closed PR. For example, OPEN then 404 is refused with no
  // `open_pr`, while OPEN then a time-out stays open with `open_pr` 12 and still carries the
  // time-out as detail.
  struct Case {
    const char* name;
    Reading a;
    Reading b;
    MergeVerdict verdict;
    std::optional<std::int64_t> open_pr;
    std::optional<std::string> message;
    std::optional<std::string> detail;
    std::optional<std::string> kind;
    // An empty value here means the remedy is not compared, unlike the other optional columns,
    // where empty means the field must be absent.
    std::optional<std::string> remedy;
    std::optional<std::string> url;
  } cases[] = {
      {"closed then merged", state("CLOSED"), state("MERGED", kUrl15), MergeVerdict::merged, {}, {}, {}, {}, {}, kUrl15},
      {"merged without a url takes the reference's", state("CLOSED"), state("MERGED"), MergeVerdict::merged, {}, {},
       {}, {}, {}, kUrl15},
      {"closed then 404", state("CLOSED"), fail("HTTP 404: Not Found"), MergeVerdict::refused, {},
       std::string("HTTP 404: Not Found"), {}, std::string("not_found"),
       std::string("Stored PR reference team/widgets#15 was not found. Repair it with `jiv backlog update <node> "
                   "--pr-url <correct-url>`; do not retry against the ambient repository."),
       {}},
      {"closed then time-out", state("CLOSED"), fail("timed out"), MergeVerdict::unavailable, {}, {},
       std::string("timed out"), {}, std::string("Retry the GitHub read for PR #15 when availability returns."), {}},
      {"open then time-out", state("OPEN"), fail("timed out"), MergeVerdict::open, 12, {}, std::string("timed out"),
       {}, std::string("Retry the GitHub read for PR #15 when availability returns."), {}},
      {"open then 404", state("OPEN"), fail("HTTP 404: Not Found"), MergeVerdict::refused, {},
       std::string("HTTP 404: Not Found"), {}, std::string("not_found"), {}, {}},
      {"all closed", state("CLOSED"), state("CLOSED"), MergeVerdict::refused, {},
       std::string("PR #12 state=CLOSED (not merged)"), {}, {}, {}, {}},
      {"a 404 replaces the closed note", fail("HTTP 404: Not Found"), state("CLOSED"), MergeVerdict::refused, {},
       std::string("HTTP 404: Not Found"), {}, std::string("not_found"), {}, {}},
      {"merged after a failure wins", fail("HTTP 401: Bad credentials"), state("MERGED"), MergeVerdict::merged, {},
       {}, {}, {}, {}, kUrl15},
      {"the later availability failure is kept", fail("HTTP 502: Bad Gateway"), fail("timed out"),
       MergeVerdict::unavailable, {}, {}, std::string("timed out"), {}, {}, {}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.answers.emplace(12, c.a);
    s.answers.emplace(15, c.b);
    // Both references carry a URL, so a merged reading without one can fall back on its reference:
    // the second row expects PR 15's URL although the reader gave none.
    auto ev = resolve_merge_evidence_with({{12, kUrl12}, {15, kUrl15}}, fs::path("/w"), s.reader());
    EXPECT_EQ(ev.verdict, c.verdict) << c.name;
    EXPECT_EQ(ev.open_pr, c.open_pr) << c.name;
    EXPECT_EQ(ev.message, c.message) << c.name;
    EXPECT_EQ(ev.detail, c.detail) << c.name;
    EXPECT_EQ(ev.kind, c.kind) << c.name;
    if (c.remedy) {
      EXPECT_EQ(ev.remedy, c.remedy) << c.name;
    }
    EXPECT_EQ(ev.url, c.url) << c.name;
  }
}

// With no references the resolver must refuse without calling the reader; the empty `reads` list
// proves that no fallback lookup takes place.
TEST(MergeEvidence, NoReferenceAndTheRepositoryEachReadIsAskedIn) {
  Scripted none;
  auto ev = resolve_merge_evidence_with({}, std::nullopt, none.reader());
  EXPECT_EQ(ev.verdict, MergeVerdict::refused);
  EXPECT_EQ(ev.message, "no PR ref to evidence");
  EXPECT_FALSE(ev.kind);
  EXPECT_FALSE(ev.remedy);
  EXPECT_TRUE(none.reads.empty());

  // A reference without a URL is read in the first one's repository; the
  // working directory goes only with a read that has no repository.
  Scripted s;
  s.answers.emplace(12, state("CLOSED"));
  s.answers.emplace(15, state("CLOSED"));
  s.answers.emplace(20, state("CLOSED"));
  resolve_merge_evidence_with({{12, kUrl12}, {15, std::nullopt}, {20, "https://github.com/other/place/pull/20"}},
                              fs::path("/w"), s.reader());
  // An ASSERT rather than an EXPECT, because the lines below index into `reads` and would run past
  // its end if a read were missing.
  ASSERT_EQ(s.reads.size(), 3u);
  EXPECT_EQ(s.reads[1].repo, "team/widgets");
  EXPECT_EQ(s.reads[2].repo, "other/place");
  // The caller passed /w, yet none of the three reads may receive it, since all of them have a
  // repository, including PR 15, which borrowed team/widgets.
  for (const auto& r : s.reads) EXPECT_FALSE(r.cwd);

  // The opposite case: no URL anywhere means no repository to borrow, so the working directory is
  // handed on to locate one.
  Scripted bare;
  bare.answers.emplace(12, state("OPEN"));
  resolve_merge_evidence_with({{12, std::nullopt}}, fs::path("/w"), bare.reader());
  ASSERT_EQ(bare.reads.size(), 1u);
  EXPECT_FALSE(bare.reads[0].repo);
  EXPECT_EQ(bare.reads[0].cwd, fs::path("/w"));
}

TEST(MergeEvidence, NodeReferencesDropBlankUrlsAndRepeatedNumbers) {
  // Six additional entries leave two. 12 repeats the primary number, 7.5 is not an integer, "16"
  // is a string, and the second 15 is a repeat; 15 and 17 remain, with 17's empty URL dropped.
  auto node = Json::parse(R"({"pr_number":12,"pr_url":"  ","additional_prs":[{"number":12},
      {"number":15,"url":" https://github.com/o/r/pull/15"},{"number":7.5},{"number":"16"},{"number":17,"url":""},
      {"number":15}]})");
  auto refs = node_pr_refs(node);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], (PrRef{12, std::nullopt}));
  // The leading space survives: trimming decides whether a URL is blank but does not alter the one
  // that is kept.
  EXPECT_EQ(refs[1], (PrRef{15, std::string(" https://github.com/o/r/pull/15")}));
  EXPECT_EQ(refs[2], (PrRef{17, std::nullopt}));

  // Apart from the blank URL the references are the node's own reading.
  for (const char* row : {R"({"pr_number":7.5,"pr_url":"u"})", R"({"pr_number":"12"})",
                          R"({"pr_number":99999999999999999999})", R"({"pr_number":3,"pr_url":"u"})",
                          R"({"additional_prs":[{"number":1,"url":"x"},{"number":1,"url":"y"}]})", R"([])"})
    EXPECT_EQ(node_pr_refs(Json::parse(row)), node_ref::node_pr_refs(Json::parse(row))) << row;
}

TEST(MergeEvidence, RenderedRefusals) {
  MergeEvidence bare;
  bare.verdict = MergeVerdict::unavailable;
  // Without a detail the text after the colon is empty, and without a remedy a general retry
  // sentence without a PR number takes its place.
  EXPECT_EQ(render_merge_evidence_failure("ab-7", bare, "open"),
            "Error: gh cross-check failed for ab-7: \nRetry the GitHub read when availability returns. Node stays open.");
  bare.detail = "timed out";
  bare.remedy = "Retry the GitHub read for PR #3 when availability returns.";
  EXPECT_EQ(render_merge_evidence_failure("ab-7", bare, "done"),
            "Error: gh cross-check failed for ab-7: timed out\nRetry the GitHub read for PR #3 when availability "
            "returns. Node stays done.");
  MergeEvidence refused;
  // A default-constructed MergeEvidence is already a refusal. With no message it gets the fallback
  // wording, and with no remedy there is no second line. The kept status is not mentioned, unlike
  // in the unavailable text.
  EXPECT_EQ(render_merge_evidence_failure("ab-7", refused, "open"), "Refused: ab-7 cross-check failed: no merged evidence");
  refused.message = "HTTP 404: Not Found";
  refused.remedy = "Fix it.";
  EXPECT_EQ(render_merge_evidence_failure("ab-7", refused, "open"),
            "Refused: ab-7 cross-check failed: HTTP 404: Not Found\nFix it.");
  // An open verdict shares the refusal wording, and setting `open_pr` alone does not bring the
  // number into the text.
  MergeEvidence open;
  open.verdict = MergeVerdict::open;
  open.open_pr = 3;
  EXPECT_EQ(render_merge_evidence_failure("ab-7", open, "open"), "Refused: ab-7 cross-check failed: no merged evidence");
}

// The real reader against a `gh` on PATH.
class StateRead : public ::testing::Test {
 protected:
  // The script logs its directory and arguments to argv.log, prints the `answer` file and exits
  // with the number in `code`. It reads both files when it runs, so a test can change the reply
  // between calls without rewriting the script.
  void SetUp() override {
    fs::path bin = t::tree() / "bin";
    t::write_file(bin / "gh", "#!/bin/sh\necho \"$PWD $*\" >> \"" + (t::tree() / "argv.log").string() +
                                  "\"\ncat \"" + (t::tree() / "answer").string() + "\"\nexit $(cat \"" +
                                  (t::tree() / "code").string() + "\")\n");
    fs::permissions(bin / "gh", fs::perms::owner_all);
    // The script's directory comes first so that it is found before an installed `gh`; the system
    // directories stay because the script itself needs `cat`.
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"PATH", bin.string() + ":/usr/bin:/bin"}});
  }
  // Must run before the first read, as the script has no reply or exit code until these two files
  // exist.
  void answer(const std::string& out, int code = 0) {
    t::write_file(t::tree() / "answer", out);
    t::write_file(t::tree() / "code", std::to_string(code));
  }
  // Optional because the PATH value is known only once SetUp has built the directory; as a member
  // it then lasts for the whole test.
  std::optional<t::EnvScope> env_;
};

TEST_F(StateRead, TheRestAnswerRead) {
  // `merged` decides over `state`, so "closed" with merged true reads as MERGED. Yet merged true
  // with no state at all is malformed, and so is a word such as "draft", which is quoted
  // upper-cased in the error. With a non-zero exit the output becomes the error message.
  struct Case {
    const char* out;
    int code;
    const char* state;  // empty: fails with `error`
    const char* error;
    const char* kind;
  } cases[] = {
      {R"({"state":"closed","merged":true,"html_url":"u"})", 0, "MERGED", "", ""},
      {R"({"state":"open","merged":false})", 0, "OPEN", "", ""},
      {R"({"merged":true})", 0, "", "REST PR info reader omitted required PR number or state", "malformed"},
      {R"({"state":"draft"})", 0, "", R"(REST PR info reader returned malformed state "DRAFT")", "malformed"},
      {R"([1])", 0, "", "gh api pulls/<n> returned a JSON value that is not an object", "malformed"},
      {"HTTP 404: Not Found", 1, "", "HTTP 404: Not Found", "not_found"},
  };
  for (const auto& c : cases) {
    answer(c.out, c.code);
    auto got = query_pr_state(9, std::string("o/r"), std::nullopt);
    if (*c.state) {
      ASSERT_TRUE(got) << c.out << ": " << got.error().message;
      EXPECT_EQ(got->state, c.state);
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
  answer("nope");
  auto got = query_pr_state(9, std::string("o/r"), std::nullopt);
  ASSERT_FALSE(got);
  // `rfind` from position 0 tests for a prefix, which leaves the JSON parser's own wording after
  // the colon unpinned.
  EXPECT_EQ(got.error().message.rfind("gh api pulls/9 returned output that is not JSON: ", 0), 0u);
  // The space in front separates the arguments from the logged directory, and the newline behind
  // shows that nothing follows the endpoint path.
  EXPECT_NE(t::read_file(t::tree() / "argv.log").find(" api --allow-escape-sequences repos/o/r/pulls/9\n"),
            std::string::npos);
}

// None of these URLs yields a usable owner/repo: they contain dot segments, percent escapes or a
// query. They must end as a repository_context refusal and not as a request to some other
// endpoint.
TEST_F(StateRead, ACraftedUrlReachesNoGh) {
  answer(R"({"state":"open"})");
  // A URL that names no repository is read in the current one; here there is none.
  const fs::path was = fs::current_path();
  fs::create_directories(t::tree() / "nowhere");
  fs::current_path(t::tree() / "nowhere");
  // Restores the directory on every way out of the scope. The current directory belongs to the
  // whole process, so later tests would otherwise start in `nowhere`.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};
  for (const char* url : {"https://github.com/../x/pull/3", "https://github.com/o/../pull/3",
                          "https://github.com/./r/pull/3", "https://github.com/o/r%3Fx=1/pull/3",
                          "https://github.com/owner/repo?x=1", "https://github.com/o%2F..%2Fx/r/pull/3"}) {
    auto ev = resolve_merge_evidence({{3, std::string(url)}}, t::tree());
    EXPECT_EQ(ev.verdict, MergeVerdict::refused) << url;
    EXPECT_EQ(ev.kind, "repository_context") << url;
    EXPECT_EQ(ev.message, "could not resolve owner/repo from the checkout") << url;
  }
  // The script writes this log on each run, so its absence shows that `gh` was not started for any
  // of the URLs.
  EXPECT_FALSE(fs::exists(t::tree() / "argv.log"));
}

}  // namespace
}  // namespace jiv::backlog::merge_evidence

namespace jiv::backlog::merge_evidence {
namespace {

// The cross-check against the GitHub model the gh stand-in answers from.
class ModelEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    env_.emplace(t::github_model_env(fake_));
    auto r = t::github_model_checkout("o/r", t::tree() / "co");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Opens PRs 1 to 4; the steps below then leave 1 and 4 closed, 2 merged and 3 open. The tests
    // rely on these numbers, so a new PR belongs after the existing ones.
    for (int i = 0; i < 4; ++i) seed({"pr", "open", "o/r", "--head", "b"});
    seed({"pr", "close", "o/r", "1"});
    seed({"pr", "merge", "o/r", "2"});
    seed({"pr", "close", "o/r", "4"});
  }
  // ASSERT needs a void function and returns from this helper alone, so a failed seed marks the
  // test failed but the caller carries on.
  void seed(std::vector<std::string> words) {
    auto r = t::github_model(std::move(words));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static PrRef ref(int n) { return {n, "https://github.com/o/r/pull/" + std::to_string(n)}; }
  std::string calls() const { return t::read_file(fake_ / "calls.jsonl"); }

  fs::path fake_;
  std::optional<t::EnvScope> env_;
};

TEST_F(ModelEvidence, VerdictsOverReadAnswers) {
  // 1 closed, 2 merged, 3 open, 4 closed, 9 missing.
  auto ev = resolve_merge_evidence({ref(1), ref(2)}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::merged);
  EXPECT_EQ(ev.url, "https://github.com/o/r/pull/2");

  ev = resolve_merge_evidence({ref(1), ref(9)}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::refused);
  EXPECT_EQ(ev.kind, "not_found");
  EXPECT_EQ(ev.remedy,
            "Stored PR reference o/r#9 was not found. Repair it with `jiv backlog update <node> --pr-url "
            "<correct-url>`; do not retry against the ambient repository.");
  // The model's message already ends in a newline and is not trimmed, so a blank line appears
  // before the remedy.
  EXPECT_EQ(render_merge_evidence_failure("ab-7", ev, "open"),
            "Refused: ab-7 cross-check failed: gh: Not Found (HTTP 404)\n\n" + *ev.remedy);

  ev = resolve_merge_evidence({ref(3), ref(9)}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::refused);

  ev = resolve_merge_evidence({ref(1), ref(4)}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::refused);
  // Both PRs are closed, and the note about the first one is kept.
  EXPECT_EQ(ev.message, "PR #1 state=CLOSED (not merged)");

  // The second reference has no URL: it is read in the first one's repository.
  ev = resolve_merge_evidence({ref(1), {3, std::nullopt}}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::open);
  EXPECT_EQ(ev.open_pr, 3);
  EXPECT_NE(calls().find("repos/o/r/pulls/3"), std::string::npos);

  // PR 2 is merged in the model, but its read now fails with a 502. The verdict must be
  // unavailable and not refused, because the evidence could not be seen.
  seed({"knob", "repos/o/r/pulls/2", "--http", "502"});
  ev = resolve_merge_evidence({ref(1), ref(2)}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::unavailable);
  EXPECT_EQ(ev.detail, "gh: Bad Gateway (HTTP 502)\n");
  EXPECT_EQ(ev.remedy, "Retry the GitHub read for PR #2 when availability returns.");
  // Cleared before the logout so that the next read of PR 2 can fail for one reason only,
  // authentication.
  seed({"knob", "repos/o/r/pulls/2", "--clear"});
  seed({"logout"});
  ev = resolve_merge_evidence({ref(2)}, std::nullopt);
  EXPECT_EQ(ev.verdict, MergeVerdict::refused);
  EXPECT_EQ(ev.kind, "authentication");
  EXPECT_EQ(ev.remedy, "Run `gh auth login`; authentication failures are not retryable.");
}

}  // namespace
}  // namespace jiv::backlog::merge_evidence
