/*
 * Tests publish, which mirrors a recorded review verdict onto a pull request through gh, along
 * with review_config, strip_bot and verdict_event. The fixture writes a config file and an event
 * journal into a project directory, then run hands publish a payload, a fake gh and a token
 * lookup. The fake returns canned answers and records the calls, so a test can check both the
 * Answer and what was sent. Config and journal must be on disk before run, and the answers must be
 * set by then too.
 */
#include "review/publish/publish.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::publish_review {
namespace pinned_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The two heads differ from their first character, so the eight-character forms quoted in the
// reasons, 11111111 and 22222222, tell them apart.
const std::string kHead = "1111111111111111111111111111111111111111";
const std::string kOther = "2222222222222222222222222222222222222222";
// Must equal the call's words joined by single spaces. If publish asks for other fields, or in
// another order, the lookup misses and the read counts as failed.
const std::string kView = "pr view --json number,author,headRefOid,url";
// Ends where the first "-f" would follow, so one key serves a POST whatever its event, commit or
// body.
const std::string kPost = "api -X POST /repos/o/r/pulls/12/reviews";
const std::string kBack = "pr view 12 --json reviewDecision --jq .reviewDecision";

// A gh answering by its joined words (a POST by the words before its first
// "-f"), keeping every call and the token it carried.
struct FakeGh {
  // A key left out is how a test makes a gh call fail: the lookup then yields exit code 1 and
  // empty output.
  std::map<std::string, GhOutput> answers;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::string>> tokens;
  // The returned function holds a pointer to this FakeGh, so the object must outlive it. Each call
  // is recorded before the answer is looked up, which means unanswered calls are counted too.
  Gh gh() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>& token, const fs::path&) {
      calls.push_back(args);
      tokens.push_back(token);
      std::string key;
      for (const auto& a : args) {
        if (a == "-f") break;
        key += (key.empty() ? "" : " ") + a;
      }
      auto it = answers.find(key);
      return it != answers.end() ? it->second : GhOutput{"", "not answered", 1, false};
    };
  }
  // Tells a POST by its second word: "api -X POST …" counts, while "pr view …" has "view" there.
  // The size test comes first so that a short call is not indexed past its end.
  std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.size() > 2 && c[1] == "-X";
    return n;
  }
};

GhOutput ok(std::string out) { return {std::move(out), "", 0, true}; }

// The url is where the repository slug comes from: "o/r" in it is what reappears in the path of
// kPost.
std::string view(const std::string& head, const std::string& author = "alice",
                 const std::string& url = "https://github.com/o/r/pull/12") {
  return Json{{"number", 12}, {"author", {{"login", author}}}, {"headRefOid", head}, {"url", url}}.dump() + "\n";
}

// An absent session and a null reviewer leave their keys out of the record altogether, whereas an
// empty reviewer text is written as it is. The two cases are tested apart.
std::string att(const std::string& ts, const std::string& head, const std::string& verdict,
                const std::optional<std::string>& session = std::string("reviewer-s"),
                const Json& reviewer = "code-review") {
  Json data = {{"head_sha", head}, {"branch", "h/x"}, {"verdict", verdict}};
  if (!reviewer.is_null()) data["reviewer"] = reviewer;
  if (session) data["session_id"] = *session;
  return Json{{"ts", ts}, {"type", "review_attestation"}, {"source", "subagent"}, {"data", data}}.dump() + "\n";
}

// Names the session that authored the pull request. An attestation is accepted only from a
// different session, which is why att defaults to "reviewer-s" while the tests pass "author-s"
// here.
std::string coverage(std::uint64_t pr, const std::string& author_session) {
  return Json{{"ts", "2026-01-01T00:00:00Z"},
              {"type", "review_coverage"},
              {"source", "hook"},
              {"data", {{"pr", pr}, {"author_session_id", author_session}}}}
             .dump() +
         "\n";
}

class Publish : public ::testing::Test {
 protected:
  // Gives each test a complete project config, so a test about gaps has to overwrite it. Taking
  // home_ from HOME makes config(home_, …) write the file review_config falls back on.
  void SetUp() override {
    dir_ = testing::tree() / "proj";
    fs::create_directories(dir_);
    home_ = *env::var("HOME");
    config(dir_, "[review]\nbot_identity = \"jiv-bot\"\nbot_token_env = \"JIV_BOT_TOKEN\"\n");
  }
  void config(const fs::path& root, const std::string& text) {
    testing::write_file(root / ".jiv" / "config.toml", text);
  }
  void journal(const std::string& text) { testing::write_file(paths::events_path(dir_), text); }
  // The extra keys are written after cwd, so a caller may replace cwd as well as add to it.
  Json payload(Json extra = Json::object()) {
    Json p = {{"cwd", dir_.string()}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // The lookup knows the one name JIV_BOT_TOKEN and returns nothing for others, so a token
  // reaching gh shows that publish asked for the variable the config names.
  Answer run(FakeGh& g, const Json& p, std::optional<std::string> token = "tok-secret") {
    return publish(p, g.gh(), [token](const std::string& name) {
      return name == "JIV_BOT_TOKEN" ? token : std::optional<std::string>();
    });
  }
  // Answers the three calls of a successful run: read, post, read back. Call it before setting a
  // differing answer, since it overwrites all three keys.
  static void ready(FakeGh& g, const std::string& head = kHead) {
    g.answers[kView] = ok(view(head));
    g.answers[kPost] = ok("{}");
    g.answers[kBack] = ok("APPROVED\n");
  }
  fs::path dir_, home_;
};

// The newest record overall is a fail, but at kOther. Expecting APPROVE shows that records are
// narrowed to the head first and the newest is chosen among those left: pass at second 2 beats
// fail at second 1.
TEST_F(Publish, PostsTheAttestationPinnedToItsHeadAndReadsTheDecisionBack) {
  journal(coverage(12, "author-s") + att("2026-01-01T00:00:01Z", kHead, "fail") +
          att("2026-01-01T00:00:02Z", kHead, "pass") + att("2026-01-01T00:00:03Z", kOther, "fail"));
  FakeGh g;
  ready(g);
  const Answer a = run(g, payload({{"head_sha", kHead}}));
  EXPECT_EQ(a.status, "posted");
  EXPECT_EQ(a.reason, "posted APPROVE as jiv-bot on #12 (reviewDecision=APPROVED)");
  ASSERT_EQ(g.calls.size(), 3u);
  // Compares the whole argument list, so the order of the fields is fixed as well. The commit_id
  // field ties the review to the attested commit.
  EXPECT_EQ(g.calls[1], (std::vector<std::string>{"api", "-X", "POST", "/repos/o/r/pulls/12/reviews", "-f",
                                                  "event=APPROVE", "-f", "commit_id=" + kHead, "-f",
                                                  "body=jiv review mirror: reviewer=code-review verdict=pass head=" +
                                                      kHead}));
  // The token rides on the POST alone.
  EXPECT_EQ(g.tokens, (std::vector<std::optional<std::string>>{std::nullopt, "tok-secret", std::nullopt}));
  // Compared as text, which fixes the key order and requires an unset stderr to appear as null.
  EXPECT_EQ(a.to_json().dump(),
            R"j({"status":"posted","reason":"posted APPROVE as jiv-bot on #12 (reviewDecision=APPROVED)","event":"APPROVE","review_decision":"APPROVED","stderr":null,"receipt":"bot-review: posted APPROVE as jiv-bot on #12 (reviewDecision=APPROVED)","exit":0})j");
}

// Each row stops publish at a different condition or a variant of one, and no row may reach the
// POST. The status separates "skipped", where something needed is missing or nothing is to be
// sent, from "refused", where the data was read but does not permit the review.
TEST_F(Publish, EveryAnswerShortOfPosting) {
  const std::string trusted = coverage(12, "author-s");
  // An empty view means the gh read fails. An empty optional token stands for an unset variable,
  // while "" is one that is set but blank; both end in the same reason.
  struct Case {
    const char* name;
    std::string journal;
    Json extra;
    std::optional<GhOutput> view;
    std::optional<std::string> token;
    std::string status, reason;
    int exit;
  };
  // Exit codes differ by row: 2 when no attestation exists at the head, 0 for the dry run, 1 for
  // the rest. An explicit verdict without a head leaves the pin empty, hence the double space in
  // "attested  but". The dry-run row has a url without a slug and still answers, so that answer
  // comes before the slug is resolved. With dry_run as the text "true" the run goes on to the slug
  // and stops there, because only a JSON boolean counts.
  const Case cases[] = {
      {"no git here", "", Json::object(), std::nullopt, "t", "skipped", "could not read git HEAD", 1},
      {"no attestation at the head", trusted + att("1", kOther, "pass"), {{"head_sha", kHead}}, ok(view(kHead)), "t",
       "skipped", "no head-pinned attestation for HEAD; pass --verdict explicitly", 2},
      {"token unset", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}}, ok(view(kHead)), std::nullopt,
       "skipped", "$JIV_BOT_TOKEN unset or empty", 1},
      {"token empty", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}}, ok(view(kHead)), "", "skipped",
       "$JIV_BOT_TOKEN unset or empty", 1},
      {"pr read fails with a number", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}, {"pr_number", 12}},
       std::nullopt, "t", "skipped", "could not read #12", 1},
      {"pr read null", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}}, ok("null\n"), "t", "skipped",
       "no open PR for HEAD", 1},
      {"pr read not json", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}}, ok("{"), "t", "skipped",
       "no open PR for HEAD", 1},
      {"no number anywhere", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}},
       ok(R"({"author":{"login":"a"},"headRefOid":"x"})"), "t", "skipped", "could not read PR number", 1},
      {"no author", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}},
       ok(R"({"number":12,"author":{"login":""},"headRefOid":"x"})"), "t", "skipped", "could not read author of #12",
       1},
      {"bot is the author", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}}, ok(view(kHead, "jiv-bot[BOT]")),
       "t", "refused", "bot identity jiv-bot is the PR author", 1},
      {"no pr head", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}},
       ok(R"({"number":12,"author":{"login":"a"}})"), "t", "skipped", "could not read head sha of #12", 1},
      {"head moved", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}}, ok(view(kOther)), "t", "refused",
       "stale pin: attested 11111111 but PR head is 22222222", 1},
      {"explicit verdict, no head", trusted, {{"verdict", "pass"}}, ok(view(kHead)), "t", "refused",
       "stale pin: attested  but PR head is 11111111", 1},
      {"explicit verdict nothing backs", trusted + att("1", kHead, "fail"), {{"verdict", "pass"}, {"head_sha", kHead}},
       ok(view(kHead)), "t", "refused", "no recorded attestation backs verdict pass at 11111111", 1},
      {"attestation by the author", trusted + att("1", kHead, "pass", "author-s"), {{"head_sha", kHead}},
       ok(view(kHead)), "t", "refused",
       "attestation at 11111111 is not from a session proven other than the PR's author", 1},
      {"attestation without a session", trusted + att("1", kHead, "pass", std::nullopt), {{"head_sha", kHead}},
       ok(view(kHead)), "t", "refused",
       "attestation at 11111111 is not from a session proven other than the PR's author", 1},
      {"author session unknown", att("1", kHead, "pass"), {{"head_sha", kHead}}, ok(view(kHead)), "t", "refused",
       "attestation at 11111111 is not from a session proven other than the PR's author", 1},
      {"capitalised verdict", trusted + att("1", kHead, "Pass"), {{"head_sha", kHead}}, ok(view(kHead)), "t",
       "refused", "unmappable verdict \"Pass\"", 1},
      {"dry run without a slug", trusted + att("1", kHead, "fail"), {{"head_sha", kHead}, {"dry_run", true}},
       ok(view(kHead, "alice", "https://example.com/x")), "t", "skipped",
       "dry-run: would post REQUEST_CHANGES as jiv-bot", 0},
      {"dry run as a string posts", trusted + att("1", kHead, "pass"), {{"head_sha", kHead}, {"dry_run", "true"}},
       ok(view(kHead, "alice", "example/pull/12")), "t", "skipped", "could not resolve repo slug", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case its own repository directory, so its own journal.
    dir_ = testing::tree() / ("case" + std::to_string(n++));
    fs::create_directories(dir_);
    config(dir_, "[review]\nbot_identity = \"jiv-bot\"\nbot_token_env = \"JIV_BOT_TOKEN\"\n");
    journal(c.journal);
    FakeGh g;
    // With no view given, the fake falls through to its failing answer, as a gh that cannot read
    // the pull request would.
    if (c.view) g.answers[kView] = *c.view;
    const Answer a = run(g, payload(c.extra), c.token);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    EXPECT_EQ(a.exit_code(), c.exit) << c.name;
    // An answer short of posting wraps its reason in parentheses after the status; a posted one
    // carries the reason alone.
    EXPECT_EQ(a.receipt, "bot-review: " + c.status + " (" + c.reason + ")") << c.name;
    EXPECT_EQ(g.posts(), 0u) << c.name;
    // Of these rows only the dry run gets far enough to report an event; the others end with it
    // unset.
    EXPECT_EQ(a.event.has_value(), std::string(c.reason).starts_with("dry-run")) << c.name;
  }
}

// An identity of blanks counts as unset, a home file that is not valid TOML is passed over without
// an error of its own, and a key under another table is ignored. The last row takes its identity
// from home, so only the token name is missing.
TEST_F(Publish, ConfigGapsSkipBeforeAnyGhRun) {
  journal(coverage(12, "author-s") + att("1", kHead, "pass"));
  struct Case {
    std::string worktree, home, reason;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "review.bot_identity unset"},
           {"[review]\nbot_identity = \"   \"\nbot_token_env = \"X\"\n", "", "review.bot_identity unset"},
           {"[review]\nbot_identity = \"jiv-bot\"\n", "not = [toml", "review.bot_token_env unset"},
           {"[other]\nbot_token_env = \"X\"\n", "[review]\nbot_identity = \"b\"\n", "review.bot_token_env unset"},
       }) {
    // Both files are rewritten for each row; otherwise the complete config from SetUp, or the
    // previous row's home file, would fill the gap under test.
    config(dir_, c.worktree);
    config(home_, c.home);
    FakeGh g;
    const Answer a = run(g, payload({{"head_sha", kHead}}));
    EXPECT_EQ(a.status, "skipped") << c.reason;
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_TRUE(g.calls.empty());
  }
}

// The keys are resolved separately. The project's empty bot_identity does not count as set, so the
// home value is used, while bot_token_env still comes from the project. Both values are trimmed of
// blanks.
TEST_F(Publish, ReviewConfigTakesEachKeyFromTheFirstFileThatSetsIt) {
  config(dir_, "[review]\nbot_token_env = \"  TOK_VAR \"\nbot_identity = \"\"\n");
  config(home_, "[review]\nbot_identity = \" home-bot \"\nbot_token_env = \"HOME_VAR\"\n");
  const auto [identity, token_env] = review_config(dir_);
  EXPECT_EQ(identity, "home-bot");
  EXPECT_EQ(token_env, "TOK_VAR");
  testing::EnvScope no_home({{"HOME", std::nullopt}, {"USERPROFILE", (home_).string()}});
  EXPECT_EQ(review_config(dir_).first, "home-bot") << "USERPROFILE stands in for an unset HOME";
}

TEST_F(Publish, StripBotAndVerdictEvent) {
  // One "[bot]" suffix is removed whatever its case, and the rest keeps its spelling:
  // "a[bot][bot]" becomes "a[bot]". A text shorter than the suffix, such as "bot]", stays whole.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"jiv-bot[bot]", "jiv-bot"}, {"jiv-bot[BoT]", "jiv-bot"}, {"[bot]", ""}, {"bot]", "bot]"},
           {"jiv-bot", "jiv-bot"}, {"Jiv-Bot[bot]", "Jiv-Bot"}, {"a[bot][bot]", "a[bot]"}})
    EXPECT_EQ(strip_bot(in), out) << in;
  EXPECT_EQ(verdict_event("pass"), "APPROVE");
  EXPECT_EQ(verdict_event("fail"), "REQUEST_CHANGES");
  // Verdicts are matched exactly, so a capital or a trailing space gives no event and publish
  // refuses with "unmappable verdict".
  for (const char* v : {"PASS", "Fail", "", "pass "}) EXPECT_FALSE(verdict_event(v)) << v;
}

TEST_F(Publish, AnAuthorDifferingInCaseIsNotTheBot) {
  journal(coverage(12, "author-s") + att("1", kHead, "pass"));
  FakeGh g;
  ready(g);
  g.answers[kView] = ok(view(kHead, "JIV-BOT[BOT]"));
  EXPECT_EQ(run(g, payload({{"head_sha", kHead}})).status, "posted");
}

TEST_F(Publish, NewestAttestationWinsAndTheReviewerDefaultsToManual) {
  // Equal times go to the later line; a missing ts loses to any.
  journal(coverage(12, "author-s") + att("2026-01-02", kHead, "fail", "r", "x") + att("2026-01-02", kHead, "pass", "r", "") +
          Json{{"type", "review_attestation"}, {"data", {{"head_sha", kHead}, {"verdict", "fail"}, {"session_id", "r"}}}}
              .dump() +
          "\n");
  FakeGh g;
  ready(g);
  const Answer a = run(g, payload({{"head_sha", kHead}}));
  // The pass wins as the later of two lines with equal times. The record without a ts stands last
  // in the journal and says fail, so choosing by file order alone would give REQUEST_CHANGES.
  EXPECT_EQ(a.event, "APPROVE");
  ASSERT_EQ(g.calls.size(), 3u);
  // The winning record holds an empty reviewer text, and that is treated like a missing one.
  EXPECT_EQ(g.calls[1].back(), "body=jiv review mirror: reviewer=manual verdict=pass head=" + kHead);
}

// The newest attestation at this head is a pass, yet the explicit fail is accepted because the
// older record backs it. The payload's reviewer takes precedence over the attestation's
// "code-review".
TEST_F(Publish, AnExplicitVerdictBackedByAnAttestationPostsWithThePayloadsReviewer) {
  journal(coverage(12, "author-s") + att("1", kHead, "fail") + att("2", kHead, "pass"));
  FakeGh g;
  ready(g);
  g.answers[kBack] = ok("CHANGES_REQUESTED");
  const Answer a = run(g, payload({{"verdict", "fail"}, {"head_sha", kHead}, {"reviewer", "carol"}}));
  EXPECT_EQ(a.status, "posted");
  EXPECT_EQ(a.event, "REQUEST_CHANGES");
  EXPECT_EQ(g.calls[1].back(), "body=jiv review mirror: reviewer=carol verdict=fail head=" + kHead);
}

TEST_F(Publish, FailuresOfThePostAndOfTheReadBack) {
  journal(coverage(12, "author-s") + att("1", kHead, "pass"));
  {
    FakeGh g;
    ready(g);
    // The token occurs twice and must be masked in both places; the blanks around the message are
    // trimmed.
    g.answers[kPost] = GhOutput{"", "  HTTP 401: token tok-secret rejected; tok-secret\n", 1, false};
    const Answer a = run(g, payload({{"head_sha", kHead}}));
    EXPECT_EQ(a.status, "failed");
    EXPECT_EQ(a.reason, "gh api POST reviews failed (exit 1)");
    // The event was settled before the POST, so it is still reported when the POST fails.
    EXPECT_EQ(a.event, "APPROVE");
    EXPECT_EQ(a.stderr_text, "HTTP 401: token *** rejected; ***");
    EXPECT_EQ(a.to_json().dump().find("tok-secret"), std::string::npos);
    EXPECT_EQ(g.calls.size(), 2u) << "no read-back after a failed POST";
  }
  // Covers a null decision, empty output, and a failed call whose text looks valid: the outcome of
  // the call counts before its text. The review has been posted by then, so "failed" here does not
  // mean that nothing was sent.
  for (const GhOutput& back : {ok("null\n"), ok(""), GhOutput{"APPROVED", "", 1, false}}) {
    FakeGh g;
    ready(g);
    g.answers[kBack] = back;
    const Answer a = run(g, payload({{"head_sha", kHead}}));
    EXPECT_EQ(a.status, "failed");
    EXPECT_EQ(a.reason,
              "posted APPROVE on #12 but the reviewDecision readback was unreadable; re-run jiv do pr "
              "publish-review --pr 12");
    EXPECT_EQ(a.exit_code(), 1);
    EXPECT_FALSE(a.review_decision);
    EXPECT_EQ(g.posts(), 1u);
  }
}

TEST_F(Publish, TheHeadComesFromGitWhenThePayloadNamesNone) {
  testing::RunOptions o;
  o.cwd = dir_;
  o.timeout_ms = 60000;
  // Author name and email are given on the command line, so the commit needs no git configuration
  // on the machine. The empty commit is enough to give HEAD a value.
  ASSERT_EQ(testing::run({"/bin/sh", "-c",
                          "git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x && "
                          "git rev-parse HEAD > head.txt"},
                         o)
                .exit_code,
            0);
  // Keeps the forty characters of the commit id and drops the newline that rev-parse prints. The
  // journal can be written only now, since its record must carry this id.
  const std::string head(testing::read_file(dir_ / "head.txt").substr(0, 40));
  journal(coverage(12, "author-s") + att("1", head, "pass"));
  FakeGh g;
  ready(g, head);
  const Answer a = run(g, payload());
  EXPECT_EQ(a.status, "posted") << a.reason;
  // Index 7 follows api, -X, POST, the path, -f, the event and the second -f.
  EXPECT_EQ(g.calls[1][7], "commit_id=" + head);
}

TEST_F(Publish, ThePayloadsTypesFallBackToTheirDefaults) {
  // A negative, fractional or quoted number is no number: gh picks the branch's PR.
  journal(coverage(12, "author-s") + att("1", kHead, "pass"));
  FakeGh g;
  ready(g);
  // This answer is keyed by number 3. A call without a number matches kView instead, so both forms
  // of the read succeed.
  g.answers["pr view 3 --json number,author,headRefOid,url"] = ok(view(kHead));
  for (const Json& bad : {Json(-3), Json(1.5), Json("3")}) {
    // The fake is reused across runs, so its record is emptied to make calls[0] the first call of
    // this run.
    g.calls.clear();
    run(g, payload({{"head_sha", kHead}, {"pr_number", bad}}));
    ASSERT_FALSE(g.calls.empty());
    EXPECT_EQ(g.calls[0], (std::vector<std::string>{"pr", "view", "--json", "number,author,headRefOid,url"}));
  }
  g.calls.clear();
  run(g, payload({{"head_sha", kHead}, {"pr_number", 3}}));
  EXPECT_EQ(g.calls[0][2], "3");
}

}  // namespace pinned_test
}  // namespace jiv::publish_review
