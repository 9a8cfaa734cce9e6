#include "merge/admission/admission.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "merge/holds/testing/gh_model.h"

namespace jiv::pr_admission {
namespace {

// Owner and repository keep their case, but the number is normalised: "#007" comes back as "7", so
// both spellings name one pull request. Zero, trailing characters, an empty repository name, a
// leading "-" in the owner, a space and a second "/" each make the whole subject unreadable rather
// than partly read. The prefix is matched with its case, so "PR-HOLD:" is no hold.
TEST(PrAdmission, HoldSubjectsAreReadApart) {
  struct Case {
    const char* subject;
    std::optional<HoldTarget> want;
  };
  for (const Case& c : std::vector<Case>{
           {"pr-hold:acme/widgets#7", HoldTarget{"acme/widgets", "7"}},
           {"pr-hold:Acme/my.repo_x#007", HoldTarget{"Acme/my.repo_x", "7"}},
           {"pr-hold:acme/widgets#0", std::nullopt},
           {"pr-hold:acme/widgets#7x", std::nullopt},
           {"pr-hold:acme#7", std::nullopt},
           {"pr-hold:acme/#7", std::nullopt},
           {"pr-hold:-x/widgets#7", std::nullopt},
           {"pr-hold:acme/wid gets#7", std::nullopt},
           {"pr-hold:a/b/c#7", std::nullopt},
           {"PR-HOLD:acme/widgets#7", std::nullopt},
           {"acme/widgets#7", std::nullopt},
       })
    EXPECT_EQ(hold_target(c.subject), c.want) << c.subject;
}

struct AfterRecord : ::testing::Test {
  // Declared before `env` because members are initialised in order and `env` reads this path.
  std::filesystem::path fake = testing::tree() / "fake";
  // The fake gh's directory comes first, so it wins over a gh installed in the system directories,
  // which stay on the path for ordinary tools.
  testing::EnvScope env{{{"JIV_FAKE_DIR", fake.string()},
                         {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"}}};

  // Before the first gh run there may be no log file. The stream then fails to open, the loop body
  // is not entered and the result is empty, which is how "gh was left alone" is observed.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

TEST_F(AfterRecord, OnlyAnOperatorsHoldRunsGhAndItsOutcomeIsOneLine) {
  const std::optional<std::string> op = "operator";
  // Anything but the exact hold by the operator leaves gh alone.
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request", std::string("role")), std::nullopt);
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request", std::nullopt), std::nullopt);
  // The decision text is compared exactly: a capital "D" here, a trailing space next and a final
  // period further down each make it something other than a hold.
  EXPECT_EQ(after_record("pr-hold:o/r#3", "Do not merge this pull request", op), std::nullopt);
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request ", op), std::nullopt);
  EXPECT_EQ(after_record("pr:o/r#3", "do not merge this pull request", op), std::nullopt);
  EXPECT_TRUE(calls().empty());

  // A canned answer is found by the gh arguments joined with spaces, with "%" in place of the "/"
  // that a file name cannot hold. ".out" and ".err" carry the two streams and ".exit" the exit
  // status; without an ".exit" file the run counts as a success.
  testing::write_file(fake / "gh" / "pr merge 3 --repo o%r --disable-auto.out", "");
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request", op),
            "pr-hold: disabled an armed auto-merge on o/r#3");
  // A failure reports the last line of what gh said, stdout then stderr, with the command to run by hand.
  testing::write_file(fake / "gh" / "pr merge 4 --repo o%r --disable-auto.out", "working\n");
  // Standard error follows standard output, so "no auto" wins over both "working" and "first". The
  // surrounding blanks and the carriage return are trimmed, and the escape byte appears as the
  // four visible characters \x1b, so the reported line cannot drive a terminal.
  testing::write_file(fake / "gh" / "pr merge 4 --repo o%r --disable-auto.err", "first\n  no auto\x1b[31m merge \r\n");
  testing::write_file(fake / "gh" / "pr merge 4 --repo o%r --disable-auto.exit", "1");
  EXPECT_EQ(after_record("pr-hold:o/r#4", "do not merge this pull request", op),
            "pr-hold: no auto\\x1b[31m merge; run gh pr merge 4 --repo o/r --disable-auto by hand if auth or network "
            "failed");
  // A failure with no output still yields the full line: the text between "pr-hold: " and the
  // semicolon is simply empty, and the command to run by hand is kept.
  testing::write_file(fake / "gh" / "pr merge 5 --repo o%r --disable-auto.exit", "1");
  EXPECT_EQ(after_record("pr-hold:o/r#5", "do not merge this pull request", op),
            "pr-hold: ; run gh pr merge 5 --repo o/r --disable-auto by hand if auth or network failed");
  auto log = calls();
  // One run each for pull requests 3, 4 and 5; the refused subjects above added none. The
  // assertion stops the test before the indexing below could read past the end.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["argv"], nlohmann::json({"gh", "pr", "merge", "3", "--repo", "o/r", "--disable-auto"}));
  EXPECT_EQ(log[1]["argv"], nlohmann::json({"gh", "pr", "merge", "4", "--repo", "o/r", "--disable-auto"}));
  // A number after "#" that is not a number, or a hold with a trailing period, runs nothing.
  EXPECT_EQ(after_record("pr-hold:o/r#x5", "do not merge this pull request", op), std::nullopt);
  EXPECT_EQ(after_record("pr-hold:o/r#5", "do not merge this pull request.", op), std::nullopt);
  // Still three, so neither of the last two calls reached gh.
  EXPECT_EQ(calls().size(), 3u);
}

// Covers the two ways a run yields no exit status: gh is not found, or it outlives its limit.
TEST(PrAdmission, AGhThatCannotStartOrHangsIsReportedWithTheCommandByHand) {
  const auto bin = testing::tree() / "bin";
  std::filesystem::create_directories(bin);
  {
    // PATH names a directory this test does not create, so no gh can be found. The inner block
    // ends this setting before the hanging gh is put in place.
    testing::EnvScope none("PATH", (testing::tree() / "empty").string());
    auto said = after_record("pr-hold:o/r#3", "do not merge this pull request", std::string("operator"));
    ASSERT_TRUE(said);
    // Only the two ends of the line are compared, since the middle is the system's own wording of
    // the start failure.
    EXPECT_TRUE(said->starts_with("pr-hold: ")) << *said;
    EXPECT_TRUE(said->ends_with("; run gh pr merge 3 --repo o/r --disable-auto by hand if auth or network failed"))
        << *said;
  }
  testing::write_file(bin / "gh", "#!/bin/sh\nsleep 600\n");
  // Without the execute permission this script could not be started, and the test would not reach
  // the timeout it is about.
  std::filesystem::permissions(bin / "gh", std::filesystem::perms::owner_all);
  testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  // `after_record` takes no limit, so `real_gh` is called directly with one second against a
  // script that sleeps for 600. The timeout arrives as the error side of the result, not as a
  // GhRun with `success` false.
  auto run = real_gh({"pr", "merge", "3", "--repo", "o/r", "--disable-auto"}, 1);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "gh timed out after 1s");
}

TEST(PrAdmission, OutsideReasons) {
  struct Case {
    std::string pr;
    std::optional<std::string> want;
  };
  // A fragment without outer braces, giving head and base the same repository, so in the cases
  // built from it the association alone decides. It is matched with its case: "member" is outside
  // while "MEMBER" is inside.
  const std::string same = R"("head":{"repo":{"full_name":"o/r"}},"base":{"repo":{"full_name":"o/r"}})";
  for (const Case& c : std::vector<Case>{
           {("{" + same + R"(,"author_association":"MEMBER"})"), std::nullopt},
           {("{" + same + R"(,"author_association":"OWNER"})"), std::nullopt},
           {("{" + same + R"(,"author_association":"COLLABORATOR"})"), std::nullopt},
           {("{" + same + R"(,"author_association":"member"})"),
            "the author association member is not MEMBER, OWNER or COLLABORATOR"},
           {("{" + same + R"(,"author_association":"CONTRIBUTOR"})"),
            "the author association CONTRIBUTOR is not MEMBER, OWNER or COLLABORATOR"},
           {("{" + same + "}"), "the author association (none) is not MEMBER, OWNER or COLLABORATOR"},
           {R"({"head":{"repo":null},"base":{"repo":{"full_name":"o/r"}},"author_association":"MEMBER"})",
            "the head repository is gone (a deleted fork)"},
           {R"({"head":{"repo":{"full_name":"f/r\u001b[2J"}},"base":{"repo":{"full_name":"o/r"}},"author_association":"MEMBER"})",
            "the head repository f/r\\x1b[2J is not the base repository o/r"},
           {R"({"head":{"repo":{"full_name":"o/r"}},"author_association":"MEMBER"})",
            "the head repository o/r is not the base repository (unknown)"},
       }) {
    EXPECT_EQ(outside_reason(nlohmann::ordered_json::parse(c.pr)), c.want) << c.pr;
  }
}

}  // namespace
}  // namespace jiv::pr_admission

namespace jiv::pr_admission {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using nlohmann::json;

std::string url(long n) { return "https://github.com/acme/tools/pull/" + std::to_string(n); }
// The URL and the number come from the same `n`, so they agree. `armed` is only what the caller
// claims; it does not arm anything in the model.
PrRef ref(long n, bool armed = false) { return {url(n), static_cast<std::uint64_t>(n), armed}; }

// The complete refusal text, compared word for word. For 91, a deleted fork, "gone" and "MEMBER"
// it starts "outside_pr: PR #91 is from the head repository is gone (a deleted fork) by gone
// (MEMBER)".
std::string outside_text(long n, const std::string& reason, const std::string& login, const std::string& assoc) {
  return "outside_pr: PR #" + std::to_string(n) + " is from " + reason + " by " + login + " (" + assoc +
         "); fleet automation never merges, heals, binds or reviews an outside pull request. Worth-pursuing work is "
         "rebuilt from its backlog node: see docs/architecture/authorized-merge.md \"Outside pull requests\"";
}

AdmissionAnswer refused(std::string m) { return {AdmissionAnswer::Kind::refused, std::move(m)}; }
AdmissionAnswer unknown(std::string m) { return {AdmissionAnswer::Kind::unknown, std::move(m)}; }
// Answers are compared by kind and message together, so a clear answer has to carry an empty
// message to equal this one.
const AdmissionAnswer kClear{AdmissionAnswer::Kind::clear, {}};
const std::string kNotOne = " is not MEMBER, OWNER or COLLABORATOR";

// Pushes branch `b` and opens its PR in the model with `flags`; its number.
long open_with(const merge_hold::testing::GhModel& model, const std::string& b, std::vector<std::string> flags) {
  // Each branch adds a file named after itself, so the commit is not empty, and the last checkout
  // returns to the previous branch so that the next one starts from the same place. Branch names
  // therefore have to differ within one model.
  auto r = t::run({"/bin/sh", "-c",
                   "git checkout -q -b " + b + " && echo x > " + b + ".txt && git add -A && git commit -qm w && "
                   "git push -q origin " + b + " && git checkout -q -"},
                  {model.vars, "", std::nullopt, model.clone, 60000});
  // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value. After a failure the steps below still run.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> argv{t::fake_bin("fake-github").string(), "pr", "open", "acme/tools", "--head", b};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto opened = t::run(argv, {model.vars, "", std::nullopt, std::nullopt, 60000});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  // The number is read from the start of the command's output; output that starts with no number
  // gives 0.
  return std::atol(opened.out.c_str());
}

// A missing file reads as an empty string, so a comparison with a record fails on content instead
// of stopping the test.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

TEST(OutsidePr, TheLiveReadDecidesAndLeavesItsOriginRecord) {
  merge_hold::testing::GhModel model;
  // The test does not create this directory; `outside_pr_in` has to make it in order to leave a
  // record.
  const fs::path cache = t::tree() / "cache" / "pr-origin";
  struct Case {
    std::vector<std::string> flags;
    // An empty `want_reason` means the clear answer, and `login` and `assoc` are then ignored. An
    // empty `record` means that the file must exist but its content is not compared.
    std::string want_reason, login, assoc, record;  // no reason: clear
  };
  int i = 0;
  for (const Case& c : std::vector<Case>{
           {{}, "", "", "", R"({"head_repo":"acme/tools","base_repo":"acme/tools","author_association":"MEMBER","login":"fake-user"})"},
           {{"--association", "OWNER"}, "", "", "", ""},
           {{"--association", "COLLABORATOR"}, "", "", "", ""},
           {{"--association", "CONTRIBUTOR", "--author", "mallory"},
            "the author association CONTRIBUTOR" + kNotOne, "mallory", "CONTRIBUTOR",
            R"({"head_repo":"acme/tools","base_repo":"acme/tools","author_association":"CONTRIBUTOR","login":"mallory"})"},
           {{"--association", "member"}, "the author association member" + kNotOne, "fake-user", "member", ""},
           // Case matters: another spelling of the owner is another repository.
           {{"--head-repo", "Acme/tools"}, "the head repository Acme/tools is not the base repository acme/tools",
            "fake-user", "MEMBER", ""},
       }) {
    // The increment happens here, so branches are b0, b1 and so on, while the failure labels below
    // count from 1: the first case is reported as 1.
    const long n = open_with(model, "b" + std::to_string(i++), c.flags);
    const auto got = outside_pr_in(cache, ref(n));
    const auto want = c.want_reason.empty() ? kClear : refused(outside_text(n, c.want_reason, c.login, c.assoc));
    EXPECT_EQ(got, want) << i;
    // The "/" of the slug becomes "--", so acme/tools and number 7 give acme--tools--7.json. The
    // record is left for clear answers as well as for refusals.
    const fs::path file = cache / ("acme--tools--" + std::to_string(n) + ".json");
    ASSERT_TRUE(fs::exists(file)) << i;
    if (!c.record.empty()) {
      EXPECT_EQ(read(file), c.record) << i;
    }
    // No temporary file may stay behind beside the finished record.
    EXPECT_FALSE(fs::exists(cache / ("acme--tools--" + std::to_string(n) + ".tmp"))) << i;
  }
}

TEST(OutsidePr, TheCacheOnlyRefusesAndAnInsideRecordIsConfirmedLive) {
  merge_hold::testing::GhModel model;
  const fs::path cache = t::tree() / "cache" / "pr-origin";
  // An output stream does not create missing directories, so without this `put` would silently
  // write nothing and the cached cases would test an empty cache.
  fs::create_directories(cache);
  auto put = [&](long n, const std::string& text) {
    std::ofstream(cache / ("acme--tools--" + std::to_string(n) + ".json"), std::ios::binary) << text;
  };
  // Outside by the live read, inside by a forged record: the live read decides.
  const long outside = open_with(model, "x1", {"--association", "NONE", "--author", "eve"});
  // The planted record claims OWNER while the model says NONE. Believing it would clear an outside
  // pull request; instead the live answer refuses, and the file is rewritten with NONE.
  put(outside, R"({"head_repo":"acme/tools","base_repo":"acme/tools","author_association":"OWNER","login":"eve"})");
  EXPECT_EQ(outside_pr_in(cache, ref(outside)),
            refused(outside_text(outside, "the author association NONE" + kNotOne, "eve", "NONE")));
  EXPECT_EQ(read(cache / ("acme--tools--" + std::to_string(outside) + ".json")),
            R"({"head_repo":"acme/tools","base_repo":"acme/tools","author_association":"NONE","login":"eve"})");
  // A record that is no JSON is read past and replaced.
  const long inside = open_with(model, "x2", {});
  put(inside, "not json");
  EXPECT_EQ(outside_pr_in(cache, ref(inside)), kClear);
  EXPECT_EQ(json::parse(read(cache / ("acme--tools--" + std::to_string(inside) + ".json")))["login"], "fake-user");

  // Without gh: a refusing record still answers; a deleted fork names its base; a
  // record without an association shows NONE; an inside record cannot be confirmed.
  t::EnvScope no_gh("PATH", (t::tree() / "empty").string());
  // Numbers 91 to 94 are not opened in the model, and gh cannot be found, so a refusal here can
  // come only from the record.
  put(91, R"({"head_repo":null,"base_repo":"acme/tools","author_association":"MEMBER","login":"gone"})");
  EXPECT_EQ(outside_pr_in(cache, ref(91)),
            refused(outside_text(91, "the head repository is gone (a deleted fork)", "gone", "MEMBER")));
  put(92, R"({"head_repo":"acme/tools","base_repo":"acme/tools"})");
  EXPECT_EQ(outside_pr_in(cache, ref(92)),
            refused(outside_text(92, "the author association (none)" + kNotOne, "unknown", "NONE")));
  put(93, R"({"head_repo":"acme/tools","base_repo":"acme/tools","author_association":"MEMBER","login":"m"})");
  // The record says inside, which sends the call on to the live read. That read cannot start, so
  // the answer is unknown rather than clear.
  const auto unconfirmed = outside_pr_in(cache, ref(93));
  EXPECT_EQ(unconfirmed.kind, AdmissionAnswer::Kind::unknown);
  EXPECT_TRUE(unconfirmed.message.starts_with("outside_pr: gh api spawn failed: ")) << unconfirmed.message;
  // A record naming no base repository is no answer either.
  put(94, R"({"head_repo":"acme/tools"})");
  EXPECT_EQ(outside_pr_in(cache, ref(94)).kind, AdmissionAnswer::Kind::unknown);
}

TEST(OutsidePr, ItsFailuresAreUnknownNamingTheStep) {
  merge_hold::testing::GhModel model;
  const long n = open_with(model, "f1", {});
  const std::string path = "repos/acme/tools/pulls/" + std::to_string(n);
  // The fake service answers this one path with HTTP 502, which makes gh exit 1; the message then
  // carries the path and the exit status.
  model.seed({"knob", path, "--http", "502"});
  // Passing no cache directory is allowed: the live read still runs, so this shows its failure
  // without any record taking part.
  const auto failed = outside_pr_in(std::nullopt, ref(n));
  EXPECT_EQ(failed.kind, AdmissionAnswer::Kind::unknown);
  EXPECT_TRUE(failed.message.starts_with("outside_pr: gh api " + path + " exited 1: ")) << failed.message;
  // This time gh delivers a body that is not JSON, so the failure moves from the gh step to the
  // parsing step and the message prefix changes with it.
  model.seed({"knob", path, "--garbage"});
  EXPECT_TRUE(outside_pr_in(std::nullopt, ref(n)).message.starts_with("outside_pr: gh api pulls json: "));
  // No repository in the URL: nothing is run, for either question.
  t::EnvScope no_gh("PATH", (t::tree() / "empty").string());
  // The number is usable and auto-merge is claimed as armed, but the path says "issues" instead of
  // "pull", so no repository is taken from it.
  const PrRef bare{"https://github.com/acme/tools/issues/4", 4, true};
  EXPECT_EQ(outside_pr_in(t::tree() / "c", bare), unknown("outside_pr: the PR URL named no repository"));
  EXPECT_EQ(pr_hold(model.clone, bare), unknown("pr_hold: the PR URL named no repository"));
}

TEST(OutsidePr, TheCacheSitsBesideThePrStatusCache) {
  EXPECT_EQ(cache_path("/c", "acme/tools", 42), fs::path("/c/acme--tools--42.json"));
  EXPECT_EQ(cache_path("/c", "acme", 42), std::nullopt);
  // The trailing slash matters. The standard parent_path of "/x/cache/status/" is
  // "/x/cache/status", which would put the origin cache inside the status cache; the expected
  // result is its sibling.
  t::EnvScope e("JIV_PR_STATUS_CACHE_DIR", "/x/cache/status/");
  EXPECT_EQ(origin_cache_dir(t::tree()), fs::path("/x/cache/pr-origin"));
}

// The first exact match wins: d-0 is passed over for its final period, and d-1 is returned before
// d-2. A numeric id still counts as a hold, because losing the hold over a bad id would let the
// merge through. A reply whose top level or "decisions" has the wrong shape is an error, which
// differs from "nothing holds it".
TEST(PrHold, TheFirstHoldingDecisionNamesItsId) {
  struct Case {
    std::string reply;
    std::optional<std::string> id, error;
  };
  const std::string malformed = "malformed decisions payload";
  for (const Case& c : std::vector<Case>{
           {R"({"decisions":[]})", std::nullopt, std::nullopt},
           {R"({"decisions":[{"decision":"do not merge this pull request.","decision_id":"d-0"},)"
            R"({"decision":"do not merge this pull request","decision_id":"d-1"},)"
            R"({"decision":"do not merge this pull request","decision_id":"d-2"}]})",
            "d-1", std::nullopt},
           {R"({"decisions":[{"decision":"do not merge this pull request","decision_id":7}]})",
            "unreadable id", std::nullopt},
           {R"({"decisions":{"decision":"do not merge this pull request"}})", std::nullopt, malformed},
           {R"([])", std::nullopt, malformed},
           {"not json", std::nullopt, malformed},
       })
  {
    // Folds the result into an optional error so that one comparison covers both outcomes; the id
    // is read only when there was no error.
    const auto got = held(c.reply);
    EXPECT_EQ(got ? std::nullopt : std::optional<std::string>(got.error()), c.error) << c.reply;
    if (got) {
      EXPECT_EQ(*got, c.id) << c.reply;
    }
  }
}

TEST(PrHold, ALiveHoldRefusesAndDisarmsAnArmedAutoMerge) {
  merge_hold::testing::GhModel model;
  t::JivStandIn jiv;
  const long n = open_with(model, "h1", {});
  // Arms auto-merge in the model itself, so the later checks can tell whether `pr_hold` really
  // turned it off.
  model.seed({"pr", "arm", "acme/tools", std::to_string(n)});
  const fs::path answers = t::tree() / "fake" / "answers";
  fs::create_directories(answers);
  std::ofstream(answers / "backlog-decisions")
      << R"({"decisions":[{"decision":"do not merge this pull request","decision_id":"dec-9"}]})";
  const std::string subject = "pr-hold:acme/tools#" + std::to_string(n);
  const auto want = refused("pr_hold: the owner holds PR #" + std::to_string(n) +
                            " (dec-9); release: jiv backlog decide '" + subject +
                            "' 'release' --authority operator --supersedes dec-9");
  // Unarmed: refused, and auto-merge stays as it was.
  EXPECT_EQ(pr_hold(model.clone, ref(n, false)), want);
  // The model is armed but the reference said it was not: `pr_hold` goes by the reference's flag
  // and sends no disarm. The same call with the flag set clears it.
  EXPECT_FALSE(json::parse(model.pull(n))["auto_merge"].is_null());
  EXPECT_EQ(pr_hold(model.clone, ref(n, true)), want);
  EXPECT_TRUE(json::parse(model.pull(n))["auto_merge"].is_null());
  // The verb was asked for the subject's live laws, in the request's directory.
  json call;
  std::istringstream calls(read(t::tree() / "fake" / "calls.jsonl"));
  // The last backlog call in the log is kept. It is the one for live laws, so a hold found there
  // was answered without a later read of all rulings.
  for (std::string line; std::getline(calls, line);)
    if (auto c = json::parse(line); c["argv"].size() > 1 && c["argv"][0] == "backlog") call = c;
  EXPECT_EQ(call["argv"], json::array({"backlog", "decisions", subject, "--lane", "law", "--state", "live", "--json"}));
  EXPECT_EQ(call["cwd"], model.clone.string());

  std::ofstream(answers / "backlog-decisions", std::ios::trunc) << R"({"decisions":[{"decision":"release"}]})";
  EXPECT_EQ(pr_hold(model.clone, ref(n, true)), kClear);
  std::ofstream(answers / "backlog-decisions", std::ios::trunc) << R"({"decisions":{}})";
  EXPECT_EQ(pr_hold(model.clone, ref(n)), unknown("pr_hold: malformed decisions payload"));
  // Points at a program that does not exist: a decisions read that cannot start gives unknown, so
  // a broken tool is not mistaken for "no hold".
  t::EnvScope missing("JIV_BIN", (t::tree() / "no-such-jiv").string());
  EXPECT_EQ(pr_hold(model.clone, ref(n)).kind, AdmissionAnswer::Kind::unknown);
}


// A ruling on `subject` as the decide door journals it, stamped `ts`.
std::string ruling(const std::string& id, const std::string& subject, const std::string& decision, const std::string& ts,
                   json extra = json::object()) {
  json data{{"decision_id", id}, {"decision", decision}, {"subject", subject}, {"decided_by", "operator"},
            {"authority_source", "operator"}};
  // Extra fields are applied last and replace a default of the same name, which is how a case
  // turns the authority from "operator" into "agent".
  for (auto& [k, v] : extra.items()) data[k] = v;
  return json{{"ts", ts}, {"type", "operator_decision"}, {"source", "target"}, {"data", data}}.dump() + "\n";
}

TEST(PrHold, AHoldSupersededByARulingThatIsNotTheOperatorsStillHolds) {
  // The real decisions verb over a real recall store, and a real agents journal.
  t::EnvScope jiv("JIV_BIN", t::bin("jiv-agents").string());
  merge_hold::testing::GhModel model;
  const long n = open_with(model, "h1", {});
  const std::string subject = "pr-hold:acme/tools#" + std::to_string(n);
  const fs::path store = t::tree() / "home" / ".jiv" / "decisions.jsonl";
  const fs::path journal = paths::AgentsHome::from_env().events_jsonl();
  const std::string hold = ruling("d-00000001", subject, "do not merge this pull request", "2027-01-15T07:00:00Z");
  // The release is stamped one hour after the hold, names it in "supersedes" and records the agent
  // session it was written from.
  auto release = [&](const std::string& id, const std::string& session) {
    return ruling(id, subject, "release", "2027-01-15T08:00:00Z",
                  json{{"supersedes", "d-00000001"}, {"trace", {{"actor_session", session}}}});
  };
  // The id to supersede is that of the hold, also when a release already exists, so the same text
  // serves each held case below.
  const auto want = refused("pr_hold: the owner holds PR #" + std::to_string(n) + " (d-00000001); release: jiv backlog "
                            "decide '" + subject + "' 'release' --authority operator --supersedes d-00000001");
  t::write_file(store, hold);
  EXPECT_EQ(pr_hold(model.clone, ref(n)), want);
  // Released from an agent session the operator never prompted: still held.
  t::write_file(store, hold + release("d-00000002", "ses_Agent"));
  EXPECT_EQ(pr_hold(model.clone, ref(n)), want);
  // The operator's prompt into that session five minutes before the release: lifted.
  t::write_file(journal, R"({"ts":"2027-01-15T07:55:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s","pane":"%1","via":"pane","resolution":"ok","harness_session":"ses_Agent","submit_ms":1799999700000}})"
                         "\n");
  // The store is unchanged, so the prompt alone lifts the hold. Its "harness_session" matches the
  // release's "actor_session", and its "submit_ms" 1799999700000 is 07:55:00Z, 300 seconds before
  // the release at 08:00:00Z.
  EXPECT_EQ(pr_hold(model.clone, ref(n)), kClear);
  // A release recorded outside every agent session lifts it too; one by an agent's authority does not.
  t::write_file(store, hold + ruling("d-00000003", subject, "release", "2027-01-15T08:00:00Z", json{{"supersedes", "D-00000001"}}));
  // This release names the hold as "D-00000001" and still lifts it, so ids are matched without
  // regard to case.
  EXPECT_EQ(pr_hold(model.clone, ref(n)), kClear);
  t::write_file(store, hold + ruling("d-00000004", subject, "release", "2027-01-15T08:00:00Z",
                                     json{{"supersedes", "d-00000001"}, {"authority_source", "agent"}}));
  // Here "decided_by" still says operator and only "authority_source" says agent, so it is the
  // latter that decides.
  EXPECT_EQ(pr_hold(model.clone, ref(n)), want);
}

TEST(PrHold, AReleaseThatIsNotAmongTheRulingsLiftsNothing) {
  // No journal is written at this path, so no operator prompt can vouch for a session.
  const fs::path journal = t::tree() / "agents" / "events.jsonl";
  // The fields that make a ruling the operator's, without braces or a trailing comma so they can
  // be spliced into a reply.
  const std::string law = R"("authority_source":"operator","ts":"2027-01-15T08:00:00Z")";
  struct Case {
    std::string reply;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"decisions":[]})", std::nullopt},
      {R"({"decisions":[{"decision":"do not merge this pull request","decision_id":"d-1","superseded_by":null}]})",
       std::nullopt},
      {R"({"decisions":[{"decision":"do not merge this pull request","decision_id":"d-1","superseded_by":"d-9"}]})",
       "d-1"},
      {R"({"decisions":[{"decision_id":"D-9",)" + law + R"(},{"decision":"do not merge this pull request","decision_id":"d-1","superseded_by":"d-9"}]})",
       std::nullopt},
      {R"({"decisions":[{"decision_id":"d-9",)" + law + R"(,"trace":{"actor_session":"ses_X"}},{"decision":"do not merge this pull request","superseded_by":"d-9"}]})",
       "unreadable id"},
  };
  // A hold with a null "superseded_by" is not reported here, since nothing released it. One
  // superseded by d-9 is reported when d-9 is absent, and lifted when the reply lists it as "D-9"
  // with the operator's authority and no session. Adding the session ses_X, which has no prompt,
  // makes it hold again, and without an id of its own it is reported as "unreadable id".
  for (const auto& c : cases) {
    auto got = held_past_release(c.reply, journal);
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ(*got, c.id) << c.reply;
  }
  for (const char* bad : {R"({"decisions":{}})", "[]", "no"})
    EXPECT_EQ(held_past_release(bad, journal).error(), "malformed decisions payload") << bad;
}

}  // namespace
}  // namespace jiv::pr_admission
