/*
 * Tests how the branch history operation picks timed-out or cancelled checks from a rollup, links
 * each to a workflow run, and sets its time against recent passing runs and the branch's own runs.
 * The fixture tests register canned answers for exact `gh api` calls where a read should succeed,
 * send a JSON request through the counting probe, and check the rows, the summary line and the
 * number of calls. A read without an answer shows up as null fields. The last test calls the
 * parsing helpers directly.
 */
#include "github/facts/branch_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status_facts {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `gh` stand-in on the search path, answering each argv from a fixture.
struct BranchHistory : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  RealGhProbe real;
  // Built from `real`, so `real` has to be declared first: members are initialised in declaration
  // order.
  CountingProbe probe{real};
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
  }
  // The path must match the request's argument in full, query order included, since the answer is
  // filed under the whole argument text.
  void api(std::string path, const std::string& out) {
    testing::gh_answer(fake, "api " + path, out);
  }
  Json ask(Json request) {
    request["cwd"] = dir.string();
    return branch_history_op(probe, request);
  }
  std::string calls() const {
    return fs::exists(fake / "calls.jsonl") ? testing::read_file(fake / "calls.jsonl") : std::string();
  }
};

Json check(const std::string& name, const std::string& conclusion, const std::string& link,
           const std::string& started = "2026-01-01T00:00:00Z") {
  return Json::object({{"name", name}, {"conclusion", conclusion}, {"detailsUrl", link}, {"startedAt", started}});
}

std::string job_link(int run, int job) {
  return "https://github.com/o/r/actions/runs/" + std::to_string(run) + "/job/" + std::to_string(job);
}

// Run 1 appears with a text id and with a number id. Run 2 uses the other key spelling and has a
// path in place of a name, so its workflow shows as docs.yml. Run 3 has no workflow id and run 4
// has one with a space; checks linked to them are left out.
const Json kHistoryRuns = Json::parse(R"([{"id":"1","workflow_id":7,"name":"CI"},{"id":1,"workflow_id":7,"name":"CI"},
                                   {"id":2,"workflowId":8,"path":"docs.yml"},{"id":3,"name":"no workflow id"},
                                   {"id":4,"workflow_id":"x y","name":"bad id"}])");

TEST_F(BranchHistory, FailingChecksChosenAndOrdered) {
  // Four entries qualify: c, a and b timed out, and 0 was cancelled. The answer holds a and then
  // b, so timed-out checks go before cancelled ones, names decide within a group, and the list
  // stops at two. The others drop out for a plain failure, a link with no job, run 99 missing from
  // the listing, or a workflow id that is absent or malformed.
  Json rollup = Json::array({check("c", "timed_out", job_link(1, 30)), check("a", "TIMED_OUT", job_link(1, 10)),
                             check("b", "timed_out", job_link(2, 20)), check("0", "cancelled", job_link(1, 40)),
                             check("f", "failure", job_link(1, 50)),
                             check("no-job", "cancelled", "https://github.com/o/r/actions/runs/1"),
                             check("no-run", "timed_out", job_link(99, 60)),
                             check("nameless-wf", "timed_out", job_link(3, 70)),
                             check("bad-wf", "timed_out", job_link(4, 80))});
  Json got = ask(Json::object({{"branch", "feat"}, {"rollup", rollup}, {"workflow_runs", kHistoryRuns}}));
  ASSERT_EQ(got["checks"].size(), 2u) << got.dump();
  EXPECT_EQ(got["checks"][0]["check"], "a");
  EXPECT_EQ(got["checks"][0]["job_id"], "10");
  EXPECT_EQ(got["checks"][0]["workflow"], "CI");
  EXPECT_EQ(got["checks"][1]["check"], "b");
  EXPECT_EQ(got["checks"][1]["workflow"], "docs.yml");
  // Nothing was answered: every read is null and no line is made.
  EXPECT_EQ(got["checks"][1].dump(),
            R"({"check":"b","job_id":"20","workflow":"docs.yml","minutes_here":null,"branch_runs":null,)"
            R"("branch_passed":null,"superseded":null,"baseline_minutes":null,"baseline_runs":null})");
  EXPECT_EQ(got["line"], "");
  // Only failures that are not cancelled or timed out: the empty answer, no call.
  EXPECT_EQ(ask(Json::object({{"rollup", Json::array({check("f", "failure", job_link(1, 5))})},
                              {"workflow_runs", kHistoryRuns}}))
                .dump(),
            R"({"checks":[],"line":""})");
  // A rollup that is not an array counts as an empty one.
  EXPECT_EQ(ask(Json::object({{"rollup", "nope"}})).dump(), R"({"checks":[],"line":""})");
}

TEST_F(BranchHistory, TimesAgainstTheBaselineAndTheBranchCounts) {
  // 10:00:00 to 10:02:30 is 2.5 minutes; the row keeps 2.5 and the line rounds it to 3m.
  api("repos/{owner}/{repo}/actions/jobs/10",
      R"({"started_at":"2026-01-01T10:00:00Z","completed_at":"2026-01-01T10:02:30Z"})");
  // This listing is an array of pages, the next one a plain object; both forms are read. Run 5 was
  // created at 10:03, between run 1's creation at 10:00 and its last update at 10:05, so run 1
  // counts as superseded.
  api("repos/{owner}/{repo}/actions/workflows/7/runs?branch=a%26b%23c&event=pull_request&per_page=100",
      R"([{"workflow_runs":[
           {"id":1,"conclusion":"cancelled","created_at":"2026-01-01T10:00:00Z","updated_at":"2026-01-01T10:05:00Z"},
           {"id":5,"conclusion":"failure","created_at":"2026-01-01T10:03:00Z","updated_at":"2026-01-01T10:09:00Z"}]}])");
  // Run 100 belongs to the same branch and is passed over. Run 101, the run without an id and run
  // 102 fill the three places, so 103 is not read.
  api("repos/{owner}/{repo}/actions/workflows/7/runs?event=pull_request&status=success&per_page=20",
      R"({"workflow_runs":[{"id":100,"head_branch":"a&b#c"},{"id":101,"head_branch":"x"},{"headBranch":"y"},
                           {"id":102,"head_branch":"z"},{"id":103,"head_branch":"w"}]})");
  // Only the first passing job named a counts: the 60-minute failure is skipped, 4 minutes is
  // taken and 9 is ignored. With 4, 9 and 6 the median would be 6, not 5.
  api("repos/{owner}/{repo}/actions/runs/101/jobs?per_page=100",
      R"({"jobs":[{"name":"a","conclusion":"failure","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T01:00:00Z"},
                  {"name":"a","conclusion":"Success","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T00:04:00Z"},
                  {"name":"a","conclusion":"success","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T00:09:00Z"}]})");
  api("repos/{owner}/{repo}/actions/runs/102/jobs?per_page=100",
      R"({"jobs":[{"name":"a","conclusion":"success","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T00:06:00Z"}]})");
  Json got = ask(Json::object({{"branch", "a&b#c"},
                               {"rollup", Json::array({check("a", "timed_out", job_link(1, 10))})},
                               {"workflow_runs", kHistoryRuns}}));
  ASSERT_EQ(got["checks"].size(), 1u) << got.dump();
  const Json& row = got["checks"][0];
  EXPECT_EQ(row["minutes_here"], 2.5);
  EXPECT_EQ(row["baseline_minutes"], 5.0);  // 4 and 6: the mean of the middle two
  EXPECT_EQ(row["baseline_runs"], 3);       // the branch's own run skipped before three are taken
  EXPECT_EQ(row["branch_runs"], 2);
  EXPECT_EQ(row["branch_passed"], 0);
  EXPECT_EQ(row["superseded"], 1);
  EXPECT_EQ(got["line"],
            "a ran 3m here vs 5m median on 3 passing PR runs, CI never passed on this branch (0 of 2 runs), "
            "1 cancelled by a newer push on this branch");
  // The branch went into the query encoded; one job read, two listings, and a
  // jobs read for each of the two baseline runs that have an id.
  EXPECT_NE(calls().find("branch=a%26b%23c&event"), std::string::npos) << calls();
  EXPECT_EQ(probe.calls(), 5u);
}

TEST_F(BranchHistory, RoundingSupersessionAndThePassSentence) {
  struct Case {
    std::string completed;
    std::string other_created;
    std::string line;
  };
  // 2:29 rounds down to 2m and 2:30 up to 3m. A run created at 10:05:00, exactly at the cancelled
  // run's last update, still counts as the newer push.
  for (const auto& c : std::vector<Case>{
           {"2026-01-01T10:02:29Z", "2026-01-01T10:05:00Z",
            "a ran 2m here vs 5m median on 1 passing PR runs, CI passed 1 of 3 runs on this branch, "
            "1 cancelled by a newer push on this branch"},
           // A run created after the cancelled one's last update did not cancel it.
           {"2026-01-01T10:02:30Z", "2026-01-01T10:05:01Z",
            "a ran 3m here vs 5m median on 1 passing PR runs, CI passed 1 of 3 runs on this branch"},
           // Without a completion time the job has no minutes: no "ran" sentence.
           {"", "2026-01-01T10:06:00Z", "CI passed 1 of 3 runs on this branch"},
       }) {
    // Clears the answers of the previous case, so that each case reads only its own.
    fs::remove_all(fake);
    api("repos/{owner}/{repo}/actions/jobs/10",
        c.completed.empty() ? R"({"started_at":"2026-01-01T10:00:00Z"})"
                            : R"({"started_at":"2026-01-01T10:00:00Z","completed_at":")" + c.completed + "\"}");
    // The last cancelled run has no updated_at, so it is one of the 3 runs but is not counted as
    // superseded.
    api("repos/{owner}/{repo}/actions/workflows/7/runs?branch=feat&event=pull_request&per_page=100",
        R"({"workflow_runs":[
             {"conclusion":"cancelled","created_at":"2026-01-01T10:00:00Z","updated_at":"2026-01-01T10:05:00Z"},
             {"conclusion":"SUCCESS","created_at":")" + c.other_created + R"("},
             {"conclusion":"cancelled","created_at":"2026-01-01T11:00:00Z"}]})");
    api("repos/{owner}/{repo}/actions/workflows/7/runs?event=pull_request&status=success&per_page=20",
        R"({"workflow_runs":[{"id":102,"head_branch":"z"}]})");
    api("repos/{owner}/{repo}/actions/runs/102/jobs?per_page=100",
        R"({"jobs":[{"name":"a","conclusion":"success","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T00:05:00Z"}]})");
    Json got = ask(Json::object({{"branch", "feat"},
                                 {"rollup", Json::array({check("a", "cancelled", job_link(1, 10))})},
                                 {"workflow_runs", kHistoryRuns}}));
    EXPECT_EQ(got["line"], c.line) << c.completed;
  }
}

TEST_F(BranchHistory, APriorAnswerIsReusedOnlyForTheSameJobs) {
  Json rollup = Json::array({check("a", "timed_out", job_link(1, 10)), check("b", "cancelled", job_link(1, 11))});
  // The job ids are compared as sets: 11, 10, 10 matches 10 and 11 in spite of order and repeat.
  // The prior object then comes back whole, the extra key x included.
  Json prior = Json::parse(R"({"checks":[{"job_id":"11"},{"job_id":"10"},{"job_id":"10"}],"line":"kept","x":1})");
  Json got = ask(Json::object({{"rollup", rollup}, {"workflow_runs", kHistoryRuns}, {"prior", prior}}));
  EXPECT_EQ(got, prior);
  EXPECT_EQ(probe.calls(), 0u);
  // A job id that the rollup lacks makes the prior unusable, so the rows are built anew.
  prior["checks"].push_back(Json::object({{"job_id", "12"}}));
  got = ask(Json::object({{"rollup", rollup}, {"workflow_runs", kHistoryRuns}, {"prior", prior}}));
  EXPECT_NE(got, prior);
  EXPECT_EQ(got["checks"].size(), 2u);
  EXPECT_GT(probe.calls(), 0u);
}

TEST(BranchHistoryParts, JobMinutesWorkflowRowsAndEncoding) {
  EXPECT_EQ(job_minutes(Json::parse(R"({"startedAt":"2026-01-01T00:00:00Z","completedAt":"2026-01-01T00:01:30Z"})")),
            1.5);
  // An end before the start gives no value rather than a negative time.
  EXPECT_EQ(job_minutes(Json::parse(R"({"started_at":"2026-01-01T00:01:00Z","completed_at":"2026-01-01T00:00:00Z"})")),
            std::nullopt);
  EXPECT_EQ(job_minutes(Json::parse(R"({"started_at":"2026-01-01T00:00:00Z","completed_at":5})")), std::nullopt);
  // Pages may be nested: two rows from the inner array and one from the object give 3, while a
  // workflow_runs that is no array and a bare 5 add nothing.
  EXPECT_EQ(workflow_rows(Json::parse(R"([[{"workflow_runs":[1,2]}],{"workflow_runs":[3]},{"workflow_runs":4},5])")).size(),
            3u);
  EXPECT_EQ(actions_id("https://github.com/o/r/actions/runs/12/job/34"), "12");
  EXPECT_EQ(actions_id("https://github.com/o/r/actions/runs/12"), std::nullopt);
  // A slash is encoded too, as this text goes into a query value and not into a path.
  EXPECT_EQ(query_encoded("feat/x y&z#1~_.-"), "feat%2Fx%20y%26z%231~_.-");
}

}  // namespace
}  // namespace jiv::pr_status_facts
