/*
 * Drives the whole door through its entry point, from the request JSON to the printed text, with a
 * real checkout, scripted `gh` replies and a status cache private to the test. SetUp registers a
 * baseline for an open PR 4 with head `abc`; a test adds check runs and overrides what it needs by
 * registering the same command words again. State carries over between steps of a test: the cache
 * can answer a second status read, the call log keeps growing until it is deleted, and the saved
 * CI log is replaced by each fetch. Several assertions rest on exactly that.
 */
#include "pr_status/door/run_door.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "pr_status/door/logs.h"

namespace jiv::pr_status::cache {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// A real checkout of o/r on a branch, the `gh` stand-in answering from fixtures
// and a cache directory of the test's own.
struct RunDoor : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path repo = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(repo);
    // Besides PATH and the fixture directory, the status cache is pointed into the test's own
    // tree, so a row stored elsewhere cannot answer a read here.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()},
        {"JIV_PR_STATUS_CACHE_DIR", (testing::tree() / "cache").string()}});
    // The branch has a name but no commit yet, which is enough for tests that pass a PR number;
    // the one that detaches HEAD has to commit first.
    git({"init", "-q", "-b", "feat"});
    git({"remote", "add", "origin", "https://github.com/o/r.git"});
    gh("api repos/o/r/commits/abc/status", R"({"statuses":[]})");
    gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "[]");
    gh("api repos/o/r/pulls/4", R"({"number":4,"state":"open","head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},
                                    "mergeable":true,"mergeable_state":"clean","html_url":"u","body":"b"})");
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
    auto r = testing::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void gh(std::string words, const std::string& out, const std::string& err = "", int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, err, exit);
  }
  // Takes the check runs as a JSON array and derives `total_count` from its length, so the reply
  // is consistent and fits the single page registered.
  void checks(const std::string& runs) {
    gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=1",
       R"({"total_count":)" + std::to_string(Json::parse(runs).size()) + R"(,"check_runs":)" + runs + "}");
  }
  std::string calls() const { return fs::exists(fake / "calls.jsonl") ? testing::read_file(fake / "calls.jsonl") : ""; }
  // Sets `cwd` on the request, so callers pass only the members that matter to their case.
  DoorOutput door(std::string_view op, Json request) {
    request["cwd"] = repo.string();
    return run_door(op, request);
  }
  DoorOutput logs(Json request) { return door("status-logs", std::move(request)); }
  // A completed, failed check run whose URL has the GitHub Actions form `runs/9/job/<id>`; the job
  // id in it is what the log fetch asks for, so it must match the one given to `log`.
  static std::string failing(const std::string& name, int job) {
    return R"({"name":")" + name + R"(","status":"completed","conclusion":"failure",
               "details_url":"https://github.com/o/r/actions/runs/9/job/)" + std::to_string(job) + R"("})";
  }
  void log(int job, const std::string& text) {
    gh("api --allow-escape-sequences repos/o/r/actions/jobs/" + std::to_string(job) + "/logs", text);
  }
};

TEST_F(RunDoor, AnOpThatIsNotExactlyOneOfTheFiveIsAUsageError) {
  // Wrong case, one letter too many, a bare prefix and the empty word: each must miss, which rules
  // out prefix or case-blind matching.
  for (const char* op : {"status-Read", "status-reads", "Status-ci", "status-", ""}) {
    auto out = run_door(op, Json::object());
    EXPECT_EQ(out.code, 2) << op;
    EXPECT_EQ(out.stdout_text, "") << op;
    EXPECT_EQ(out.stderr_text, std::string("unknown status door op ") + op + "\n");
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(RunDoor, AStatusReadPrintsThePayloadTheNotesAndTheBudgetLineLast) {
  checks(R"([{"name":"test","status":"completed","conclusion":"success"}])");
  // Replaces the open PR of SetUp by a merged one. The expected 4 calls equal the number of `gh`
  // answers registered: the PR, its check runs, workflow runs and commit statuses.
  gh("api repos/o/r/pulls/4", R"({"number":4,"state":"closed","merged":true,"merged_at":"2026-01-01T00:00:00Z",
                                  "head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},"html_url":"u","body":"b"})");
  auto out = door("status-read", Json::object({{"pr", 4}}));
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(Json::parse(out.stdout_text).value("verdict", ""), "green");
  EXPECT_EQ(out.stderr_text.substr(0, 2), "4 ");  // the verdict line first
  // Searched from the end, as an earlier note could begin with the same word. The compared 22
  // characters stop before the budget figures.
  const auto last = out.stderr_text.rfind("note: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(out.stderr_text.substr(last, 22), "note: 4 gh call(s) thi");
  EXPECT_EQ(out.stderr_text.back(), '\n');
}

TEST_F(RunDoor, AStatusReadShowsTheMergePreviewWalk) {
  checks(R"([{"name":"test","status":"completed","conclusion":"success"}])");
  auto out = door("status-read", Json::object({{"pr", 4}}));
  ASSERT_EQ(out.code, 0) << out.stderr_text;
  const Json payload = Json::parse(out.stdout_text);
  // The walk's own probes answered: no bound manifest and no operator grant,
  // a PR URL admission cannot place, the review activity the read gave it, no
  // paint surface for the visual gate, a coverage verb that covers the PR with no
  // journaled review beside the author's own, no stub manifest, plan or lane
  // slot for the other gates, and a CI base the stand-in cannot compare.
  const std::vector<std::string> codes{"per_run_no_merge",          "outside_pr_unreadable",    "review_in_flight",
                                       "pr_hold",                   "review_coverage_uncovered",
                                       "optional_reviews_unknown",  "ci_base_unreadable"};
  const Json& decision = payload["merge_decision"];
  EXPECT_EQ(decision.value("outcome", ""), "held");
  EXPECT_EQ(decision.value("head", ""), "abc");
  std::vector<std::string> got;
  // The codes are gathered in the order of the blockers, and the comparison is of that order as
  // well as of the set; `ready_blockers` below must list the same sequence.
  for (const auto& b : decision["blockers"]) got.push_back(b.value("code", ""));
  EXPECT_EQ(got, codes) << decision.dump();
  EXPECT_EQ(payload["ready"], false);
  EXPECT_EQ(payload["ready_blockers"], Json(codes));
  // The override key is built from slug, PR number and head sha, so a grant names one commit of
  // one PR: `o/r#4@abc`.
  EXPECT_NE(decision.dump().find("sanctioned override: jiv backlog decide 'merge-grant:o/r#4@abc'"), std::string::npos)
      << decision.dump();
  // The authority refusal asked the operator's head grant.
  EXPECT_NE(calls().find(R"("argv":["backlog","decisions","merge-grant:o/r#4@abc")"), std::string::npos) << calls();

  // A merged PR has nothing to merge: one blocker, and the walk asks nothing.
  gh("api repos/o/r/pulls/4", R"({"number":4,"state":"closed","merged":true,"merged_at":"2026-01-01T00:00:00Z",
                                  "head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},"html_url":"u","body":"b"})");
  // Dropping the log leaves only the next read's calls in it. Without this the `backlog` lookups
  // of the walk above would make the last check fail.
  fs::remove(fake / "calls.jsonl");
  // `refresh` is needed because PR 4 was read a moment ago, and its stored row would still
  // describe it as open.
  out = door("status-read", Json::object({{"pr", 4}, {"refresh", true}}));
  ASSERT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(Json::parse(out.stdout_text)["merge_decision"].dump(),
            R"({"outcome":"held","head":"abc","blockers":[{"code":"pr_terminal","class":"held",)"
            R"("detail":"PR 4 is already merged; nothing to merge"}]})");
  EXPECT_EQ(calls().find("backlog"), std::string::npos) << calls();
}

TEST_F(RunDoor, AMergeDecisionReadsAPrsChecksThroughTheStatusRead) {
  checks(R"([{"name":"test","status":"completed","conclusion":"success"}])");
  EXPECT_EQ(status_checks(repo, 4).verdict, "green");
  // The checks now fail on GitHub's side, yet the second read is green: it comes from the row
  // stored by the first, as status_checks asks for no refresh.
  checks(R"([{"name":"test","status":"completed","conclusion":"failure"}])");
  EXPECT_EQ(status_checks(repo, 4).verdict, "green") << "a fresh status row answers";
  // Outside a repository nothing is read, and nothing of the reading is made up.
  const fs::path plain = testing::tree() / "plain";
  // A plain directory has no `origin`, hence no slug and no status to report. The verdict must
  // then not be green, and the three optional findings must stay unset.
  fs::create_directories(plain);
  const authorized_merge::ChecksRead none = status_checks(plain, 4);
  EXPECT_NE(none.verdict, "green");
  EXPECT_FALSE(none.rerun_recovered || none.recovered_failures || none.missing_checks);
}

TEST_F(RunDoor, ARerunTakesAGivenShaWithoutAHeadReadAndIsNotAttemptedWithoutASlug) {
  // The rerun's listing of workflow runs uses other words than the one in SetUp, without
  // `--paginate --slurp`, so it needs its own fixture. An empty list means nothing to rerun.
  gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100", R"({"workflow_runs":[]})");
  auto out = door("status-rerun", Json::object({{"pr", 4}, {"sha", "  abc  "}}));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_text, R"({"recovered":false,"failed":[]})" "\n");
  // The padded sha was trimmed to `abc` and used directly: the log shows the runs query for it and
  // no PR read.
  EXPECT_EQ(calls().find("pulls/4"), std::string::npos) << calls();
  EXPECT_NE(calls().find("head_sha=abc"), std::string::npos) << calls();
  // A blank sha counts as none and falls back to the PR's head. The call log was not cleared, but
  // the check above showed it free of `pulls/4`, so a match now must come from this call.
  out = door("status-rerun", Json::object({{"pr", 4}, {"sha", "   "}}));
  EXPECT_NE(calls().find("pulls/4"), std::string::npos) << calls();

  // A remote on another host yields no slug, so the reply is the "not attempted" one and the
  // cleared call log stays empty.
  git({"remote", "set-url", "origin", "https://git.example.com/o/r.git"});
  fs::remove(fake / "calls.jsonl");
  out = door("status-rerun", Json::object({{"pr", 4}}));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_text, R"({"recovered":false,"failed":[]})" "\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(RunDoor, LogsOfNoChecksPendingChecksAndAllGreen) {
  struct Case {
    const char* runs;
    int code;
    std::string out;
  };
  // The second case has one pending and one green check: with nothing failed it exits 2 and lists
  // only the pending one. The third has two runs named `a`; the success started a day after the
  // failure, so it alone counts and the total is 1, not 2.
  for (const auto& c : std::vector<Case>{
           {"[]", 3, "no checks on this PR\n"},
           {R"([{"name":"a","status":"in_progress","conclusion":null},{"name":"b","status":"completed","conclusion":"success"}])",
            2, "1 check(s) still running, none failed yet:\n  pending: a\n"},
           {R"([{"name":"a","status":"completed","conclusion":"success","started_at":"2026-01-02"},
                {"name":"a","status":"completed","conclusion":"failure","started_at":"2026-01-01"}])",
            0, "all 1 checks green\n"},
       }) {
    checks(c.runs);
    auto out = logs(Json::object({{"pr", 4}}));
    EXPECT_EQ(out.code, c.code) << c.runs;
    EXPECT_EQ(out.stdout_text, c.out) << c.runs;
  }
}

TEST_F(RunDoor, LogsOfAFailingJobAreSavedAndTheirTailShownWithControlsVisible) {
  // The two names differ in case and one contains the other, which lets the steps below tell an
  // exact match from a partial one.
  checks("[" + failing("Unit Tests", 11) + "," + failing("unit tests (linux)", 12) + "]");
  // Three lines, the last without a newline and holding a bell character, to cover both the added
  // final newline and the visible form of a control.
  log(11, "one\ntwo\nthree\x07 end");
  log(12, "other\n");
  auto out = logs(Json::object({{"pr", 4}, {"lines", 2}}));
  EXPECT_EQ(out.code, 1) << out.stderr_text;
  const fs::path saved = repo / ".jiv" / "last-ci.log";
  // No `job` was given, so the first failing check is taken. Of three lines the last two appear,
  // with the bell printed as `\x07` and a newline added at the end.
  EXPECT_EQ(out.stdout_text, "2 failing check(s): Unit Tests, unit tests (linux)\nfetching: Unit Tests (job 11)\n"
                             "last 2 lines of Unit Tests - read from the end, expand upward if needed: tail -200 " +
                                 saved.string() + "\ntwo\nthree\\x07 end\n");
  // The file keeps the raw bell and gets no extra newline: only the printed copy is altered.
  EXPECT_EQ(testing::read_file(saved), "one\ntwo\nthree\x07 end");

  // A part of a name in any case picks the first failing check that holds it.
  out = logs(Json::object({{"pr", 4}, {"job", "TESTS (LIN"}, {"full", true}}));
  // The log ends in a newline of its own and the full form adds another before "full log:", which
  // explains the blank line.
  EXPECT_NE(out.stdout_text.find("fetching: unit tests (linux) (job 12)\nother\n\nfull log: "), std::string::npos)
      << out.stdout_text;
  // Fetching job 12 replaced the log of job 11 saved by the first step.
  EXPECT_EQ(testing::read_file(saved), "other\n");

  out = logs(Json::object({{"pr", 4}, {"job", "lint"}}));
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.stderr_text,
            "jiv do pr logs: no failing check matches --job 'lint'; failing: Unit Tests, unit tests (linux)\n");

  // Zero lines is a valid request: the heading still prints and ends with a newline, but no log
  // text follows.
  out = logs(Json::object({{"pr", 4}, {"job", "Unit Tests"}, {"lines", 0}}));
  EXPECT_NE(out.stdout_text.find("last 0 lines of Unit Tests"), std::string::npos);
  EXPECT_EQ(out.stdout_text.back(), '\n');
  EXPECT_EQ(out.stdout_text.find("three"), std::string::npos);
}

TEST_F(RunDoor, LogsOfAnOutsideCheckAFailedFetchAndADetachedHead) {
  // A failing check whose URL is not that of an Actions job has no log to fetch; the answer points
  // to the URL and still exits 1.
  checks(R"([{"name":"ext","status":"completed","conclusion":"failure","details_url":"https://ci.example/7"}])");
  auto out = logs(Json::object({{"pr", 4}}));
  EXPECT_EQ(out.code, 1);
  EXPECT_NE(out.stdout_text.find("ext is not a GitHub Actions job; see https://ci.example/7\n"), std::string::npos);

  checks("[" + failing("build", 13) + "]");
  // "HTTP 410: Gone" on stderr with exit 1 must come out as the expired-log phrase. The "fetching"
  // line was written before the attempt, so it remains on stdout.
  gh("api --allow-escape-sequences repos/o/r/actions/jobs/13/logs", "", "HTTP 410: Gone", 1);
  out = logs(Json::object({{"pr", 4}}));
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.stderr_text,
            "jiv do pr logs: could not fetch the log for build: log expired (past GitHub's retention window)\n");
  EXPECT_NE(out.stdout_text.find("fetching: build (job 13)\n"), std::string::npos);
  // Saving follows a successful fetch, and this test has had none, so no file may exist.
  EXPECT_FALSE(fs::exists(repo / ".jiv" / "last-ci.log"));

  // Without a PR number the branch names it; a detached head names none.
  testing::write_file(repo / "f", "x");
  git({"add", "f"});
  // Detaching needs a commit to point at. The identity is given on the command line, so the commit
  // does not depend on the machine's git configuration.
  git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "c"});
  git({"checkout", "-q", "--detach"});
  // With no `pr` the branch lookup runs, finds HEAD detached and ends the operation with exit 4
  // before the checks are read.
  out = logs(Json::object());
  EXPECT_EQ(out.code, 4);
  EXPECT_EQ(out.stderr_text, "jiv do pr logs: cannot read CI state: no current branch\n");
}

}  // namespace
}  // namespace jiv::pr_status::cache
