#include "github/facts/facts_door.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "github/facts/cache_key.h"
#include "home/paths/paths.h"

namespace jiv::pr_status_facts {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `gh` and `jiv` stand-ins, answering from the test's fixtures.
struct FactsDoor : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  RealGhProbe real;
  // Wraps `real`, which therefore has to be declared before it.
  CountingProbe probe{real};
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()},
        {"JIV_BIN", testing::fake_bin("jiv").string()}});
  }
  void gh(std::string words, const std::string& out, int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, "", exit);
  }
  Json ask(std::string_view op, Json request) {
    // A cwd in the request is kept. A request that is no object goes through unchanged, since a
    // key cannot be set on it.
    if (request.is_object() && !request.contains("cwd")) request["cwd"] = dir.string();
    auto text = run_op(probe, op, request);
    auto doc = json_text::parse(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : Json();
  }
};

TEST_F(FactsDoor, TheOperationTable) {
  EXPECT_EQ(run_op(probe, "status-rerun", Json::object()), R"({"error":"unknown op status-rerun"})");
  EXPECT_EQ(ask("status-failure-cause", Json::object({{"log", "x\nerror: y\n"}})).dump(),
            R"({"cause":"error: y","source":"error_line","truncated":false})");
  EXPECT_EQ(ask("status-branch-history", Json::object()).dump(), R"({"checks":[],"line":""})");
  // The empty hold word keeps the key from starting the `jiv` child.
  auto key = ask("status-cache-key", Json::object({{"slug", "o--r"}, {"pr", 3}, {"hold_probe_word", ""}}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(key["key"].get<std::string>().rfind("o--r-3-", 0), 0u) << key.dump();
  EXPECT_EQ(probe.calls(), 0u);
}

TEST_F(FactsDoor, ZeroJobRequestsAreCheckedInOrder) {
  struct Case {
    const char* request;
    const char* error;
  };
  // Rows that leave out several fields show which is reported first: {} lacks all three and names
  // the slug. A wrong type, such as check_runs as an object, is treated like an absent field.
  for (const auto& c : std::vector<Case>{
           {R"({})", "status-zero-job-runs needs a non-empty slug"},
           {R"({"slug":"","check_runs":[],"sha":"abc"})", "status-zero-job-runs needs a non-empty slug"},
           {R"({"slug":"o/r"})", "status-zero-job-runs needs a check_runs array"},
           {R"({"slug":"o/r","check_runs":{}})", "status-zero-job-runs needs a check_runs array"},
           {R"({"slug":"o/r","check_runs":[]})", "status-zero-job-runs needs a non-empty sha"},
           {R"({"slug":"o/r","check_runs":[],"sha":""})", "status-zero-job-runs needs a non-empty sha"},
       }) {
    EXPECT_EQ(ask("status-zero-job-runs", Json::parse(c.request)).dump(), Json::object({{"error", c.error}}).dump())
        << c.request;
  }
  EXPECT_EQ(probe.calls(), 0u);
  // Exit code 1 makes the listing fail even though the output is valid JSON.
  gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "{}", 1);
  EXPECT_EQ(ask("status-zero-job-runs", Json::parse(R"({"slug":"o/r","check_runs":[],"sha":"abc"})")).dump(),
            R"({"error":"the runs listing read failed"})");
  gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp",
     R"([{"workflow_runs":[{"id":1,"path":"a.yml","status":"completed","conclusion":"success"}]}])");
  // The failed answer above left an exit file, which is removed so that the good answer does not
  // end in code 1 as well. Slashes in the words are % in file names.
  fs::remove(fake / "gh" / "api repos%o%r%actions%runs?head_sha=abc&per_page=100 --paginate --slurp.exit");
  EXPECT_EQ(ask("status-zero-job-runs", Json::parse(R"({"slug":"o/r","check_runs":[{"id":5}],"sha":"abc"})")).dump(),
            R"({"rows":[],"listing":[{"id":1,"path":"a.yml","status":"completed","conclusion":"success"}],)"
            R"("check_runs":[{"id":5}]})");
}

TEST_F(FactsDoor, MergeBlockerRows) {
  const std::string rules = "api repos/{owner}/{repo}/rules/branches/main";
  const std::string review = "pr view 7 --json reviewDecision --jq .reviewDecision";
  // Stands for a PR without approval in the rows that have a review rule and name PR 7.
  gh(review, "  REVIEW_REQUIRED\n");
  struct Case {
    std::string name;
    const char* request;
    std::optional<std::string> rules;
    const char* answer;
  };
  // Answers are matched in full, so source and null fields count too. In the row without a base
  // branch, base_ref 7 is present but no text; it hides baseRefName, the base stays empty, and the
  // rules are not read. In the sorted row, test failed, build has no entry, test is named twice
  // and the review is missing, which gives build, required_review, test. The deletion rule adds
  // nothing.
  const std::vector<Case> cases = {
      {"clean", R"({"merge_state":"clean","mergeable":"MERGEABLE"})", std::nullopt,
       R"({"state":"clean","blockers":[],"missing_required_checks":null,"source":"mergeable_state clean"})"},
      {"no state at all", R"({})", std::nullopt,
       R"({"state":null,"blockers":[],"missing_required_checks":null,"source":"mergeable_state "})"},
      {"merge_state decides even when not text", R"({"merge_state":5,"mergeStateStatus":"draft"})", std::nullopt,
       R"({"state":5,"blockers":[],"missing_required_checks":null,"source":"mergeable_state "})"},
      {"draft from the view's key", R"({"mergeStateStatus":"draft","mergeable":null})", std::nullopt,
       R"({"state":"draft","blockers":["github_draft","not_mergeable_unknown"],"missing_required_checks":null,
           "source":"mergeable_state draft"})"},
      {"behind", R"({"merge_state":"behind"})", std::nullopt,
       R"({"state":"behind","blockers":["github_behind"],"missing_required_checks":null,"source":"mergeable_state behind"})"},
      {"BLOCKED in capitals is another text", R"({"merge_state":"BLOCKED","base_ref":"main"})", std::nullopt,
       R"({"state":"BLOCKED","blockers":["github_merge_state_BLOCKED"],"missing_required_checks":null,
           "source":"mergeable_state BLOCKED"})"},
      {"dirty adds nothing; the conflict comes through mergeable",
       R"({"merge_state":"dirty","mergeable":"CONFLICTING"})", std::nullopt,
       R"({"state":"dirty","blockers":["not_mergeable_conflicting"],"missing_required_checks":null,
           "source":"mergeable_state dirty"})"},
      {"lower-case mergeable is not MERGEABLE", R"({"merge_state":"clean","mergeable":"mergeable"})", std::nullopt,
       R"({"state":"clean","blockers":["not_mergeable_mergeable"],"missing_required_checks":null,
           "source":"mergeable_state clean"})"},
      {"blocked with no base branch makes no call", R"({"merge_state":"blocked","baseRefName":"main","base_ref":7})",
       std::nullopt,
       R"({"state":"blocked","blockers":["github_blocked"],"missing_required_checks":null,
           "source":"the rules read failed or names no unsatisfied rule; the block stands"})"},
      {"a required check failed once and passed once is satisfied",
       R"({"merge_state":"blocked","base_ref":"main","rollup":[
            {"name":"test","conclusion":"failure"},{"name":"test","conclusion":"success"},
            {"context":"lint","conclusion":null,"state":"success"}]})",
       R"([{"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"test"},{"context":"lint"},{"context":""}]}}])",
       R"({"state":"blocked","blockers":["github_blocked"],"missing_required_checks":null,
           "source":"the rules read failed or names no unsatisfied rule; the block stands"})"},
      {"missing checks and a review rule, sorted without repeats",
       R"({"merge_state":"blocked","base_ref":"main","pr":7,"rollup":[{"name":"test","conclusion":"failure"}],
           "mergeable":"MERGEABLE"})",
       R"([{"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"test"},{"context":"build"},{"context":"test"}]}},
           {"type":"pull_request","parameters":{"required_approving_review_count":2}},
           {"type":"deletion"}])",
       R"({"state":"blocked","blockers":["github_blocked"],"missing_required_checks":["build","required_review","test"],
           "source":"rules/branches/main"})"},
      {"a review rule alone", R"({"merge_state":"blocked","base_ref":"main","pr":7})",
       R"([{"type":"pull_request","parameters":{"required_approving_review_count":2}},
           {"type":"pull_request","parameters":{"required_approving_review_count":0}}])",
       R"({"state":"blocked","blockers":["github_blocked"],"missing_required_checks":["required_review"],
           "source":"rules/branches/main"})"},
      {"rules that are no array fall back", R"({"merge_state":"blocked","base_ref":"main"})", R"({"message":"x"})",
       R"({"state":"blocked","blockers":["github_blocked"],"missing_required_checks":null,
           "source":"the rules read failed or names no unsatisfied rule; the block stands"})"},
  };
  for (const auto& c : cases) {
    // Removes the rules of the previous row, which a row without its own would otherwise read.
    fs::remove(fake / "gh" / "api repos%{owner}%{repo}%rules%branches%main.out");
    if (c.rules) gh(rules, *c.rules);
    // Taken before each row, since the probe's counter runs on across rows.
    const auto before = probe.calls();
    // The expected text is parsed and dumped again to drop its line breaks; key order still has to
    // match.
    EXPECT_EQ(ask("status-merge-blocker", Json::parse(c.request)).dump(), Json::parse(c.answer).dump()) << c.name;
    if (!c.rules && c.name.find("no base") != std::string::npos) {
      EXPECT_EQ(probe.calls(), before) << c.name;
    }
  }
}

TEST_F(FactsDoor, ReviewsAreSatisfiedOnlyByApproval) {
  EXPECT_FALSE(reviews_satisfied(probe, dir, 0));
  EXPECT_EQ(probe.calls(), 0u);
  // Surrounding blanks do not matter, but exit code and letter case do, as the next two PRs show.
  gh("pr view 8 --json reviewDecision --jq .reviewDecision", "  APPROVED \n");
  EXPECT_TRUE(reviews_satisfied(probe, dir, 8));
  gh("pr view 9 --json reviewDecision --jq .reviewDecision", "APPROVED", 1);
  EXPECT_FALSE(reviews_satisfied(probe, dir, 9));
  gh("pr view 10 --json reviewDecision --jq .reviewDecision", "approved");
  EXPECT_FALSE(reviews_satisfied(probe, dir, 10));
}

// A project directory with its own settings, and the key of a fixed request in it.
struct CacheKey : FactsDoor {
  fs::path project(const std::string& name, const std::string& toml) {
    fs::path p = testing::tree() / name;
    fs::create_directories(p);
    // Without settings text no file is written, so the project has no settings of its own.
    if (!toml.empty()) testing::write_file(p / ".jiv" / "config.toml", toml);
    return p;
  }
  std::string key(const fs::path& cwd, Json extra = Json::object()) {
    // The fixed hold word keeps these keys from depending on a child process. It equals what a
    // check with exit code 0 and no output gives.
    Json req = Json::object({{"cwd", cwd.string()}, {"pr", 7}, {"head_sha", "abc123"}, {"pr_state", "OPEN"},
                             {"slug", "o--r"}, {"hold_probe_word", "Some(0):"}});
    // Extra fields replace the defaults; a null hold_probe_word counts as no word, so the check is
    // really run.
    for (auto& [k, v] : extra.items()) req[k] = v;
    // The short limit keeps the hanging check from holding the test up for the default 30 seconds.
    return status_cache_key(req, std::chrono::milliseconds(500))["key"].get<std::string>();
  }
  void journal(const fs::path& cwd, const std::string& type, const std::string& head) {
    fs::path events = paths::events_path(cwd);
    fs::create_directories(events.parent_path());
    // Appends, so lines from earlier calls stay and the count of matching lines can grow.
    std::ofstream(events, std::ios::app) << R"({"ts":"2026-01-01T00:00:00.000Z","type":")" << type
                                         << R"(","source":"test","data":{"head_sha":")" << head << "\"}}\n";
  }
};

TEST_F(CacheKey, EachInputOfTheStateChangesTheKey) {
  const fs::path plain = project("plain", "");
  const std::string k0 = key(plain);
  // The prefix o--r-7- is 7 characters, and with 12 hex digits the key has 19.
  EXPECT_EQ(k0.size(), std::string("o--r-7-").size() + 12);
  EXPECT_EQ(k0.rfind("o--r-7-", 0), 0u);
  EXPECT_EQ(key(plain), k0);
  // Two projects with equal settings share a key, as the directory's path is not part of it.
  EXPECT_EQ(key(project("plain-too", "")), k0);
  EXPECT_NE(key(project("on", "[auto_merge]\nenabled = true\n")), k0);
  EXPECT_NE(key(project("grant", "[auto_merge]\ngrant = \"dispatch\"\n")), k0);
  EXPECT_NE(key(plain, Json::object({{"pr_state", "MERGED"}})), k0);

  // Review lines: only those naming the head count, and none without a head.
  journal(plain, "review_coverage", "def456");
  // The line names def456, and the head is abc123.
  EXPECT_EQ(key(plain), k0);
  const std::string no_head = key(plain, Json::object({{"head_sha", ""}}));
  journal(plain, "review_attestation", "abc123");
  const std::string k1 = key(plain);
  EXPECT_NE(k1, k0);
  EXPECT_EQ(key(plain, Json::object({{"head_sha", ""}})), no_head);

  claims::AcquireOpts opts;
  auto held = claim_store::acquire("merge-slot:o/r", "lander", opts, nullptr);
  ASSERT_TRUE(held) << held.error();
  // Compared with k1, because the journal line has already moved the key away from k0. The claim
  // is seen because its name starts with merge-slot:, the prefix that the key lists.
  EXPECT_NE(key(plain), k1);
}

TEST_F(CacheKey, TheHoldWordIsTheChecksExitAndOutput) {
  const fs::path p = project("hold", "");
  auto hold_calls = [&] {
    if (!fs::exists(fake / "calls.jsonl")) return std::size_t{0};
    const std::string log = testing::read_file(fake / "calls.jsonl");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("hold-check", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // A word given, even an empty one, runs no child.
  (void)key(p, Json::object({{"hold_probe_word", ""}}));
  EXPECT_EQ(hold_calls(), 0u);
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string word;
  };
  // The words combine exit code and trimmed output, so exit 3 with padded text gives Some(3): and
  // the bare text. A hanging child has no exit code and gives timeout.
  for (const auto& c : std::vector<Case>{
           {{}, "Some(0):"},
           {{{"FAKE_JIV_HOLD_EXIT", "3"}, {"FAKE_JIV_HOLD_STDOUT", "  held: dispatch hold on node-1 \n"}},
            "Some(3):held: dispatch hold on node-1"},
           {{{"FAKE_JIV_HOLD_EXIT", "1"}}, "Some(1):"},
           {{{"FAKE_JIV_HANG", "1"}}, "timeout"},
       }) {
    // Lives for one pass of the loop, so a row's knobs do not reach the next.
    testing::EnvScope knobs(c.knobs);
    // The left key runs the check and the right one takes the expected word, so equal keys mean
    // the check gave that word.
    EXPECT_EQ(key(p, Json::object({{"hold_probe_word", nullptr}})), key(p, Json::object({{"hold_probe_word", c.word}})))
        << c.word;
  }
  // One run for each of the four rows; keys made from a given word add none.
  EXPECT_EQ(hold_calls(), 4u);
  // Without a front end, the real program's answer is still one stable word.
  {
    testing::EnvScope none("JIV_BIN", (testing::tree() / "no-such-jiv").string());
    EXPECT_EQ(key(p, Json::object({{"hold_probe_word", nullptr}})),
              key(p, Json::object({{"hold_probe_word", "spawn-failed"}})));
  }
}

TEST_F(CacheKey, AnEmptyRequestStillGivesAKey) {
  const std::string k = status_cache_key(Json::object(), std::chrono::milliseconds(500))["key"];
  // An absent slug is empty and an absent PR is 0, so the key begins with -0-.
  EXPECT_EQ(k.rfind("-0-", 0), 0u) << k;
  // A request that is no object reads as one without fields.
  EXPECT_EQ(status_cache_key(Json::array(), std::chrono::milliseconds(500))["key"], k);
}

}  // namespace
}  // namespace jiv::pr_status_facts
