/*
 * Runs the whole scan against a fake gh and checks the rows, the errors, the relabelled checks and
 * the number of gh calls made. The fixture ties everything to repository o/r and commit abc: its
 * helpers store an answer under the exact words the scan sends, so a changed query in the code
 * needs the same change here. Each test stores its answers, calls scan and reads the result. The
 * last test needs no gh and calls the row shaping and the run filter directly.
 */
#include "github/facts/zero_job.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status_facts {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `gh` stand-in on the search path, answering each argv from a fixture.
struct ZeroJob : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  RealGhProbe real;
  // Declared after `real` because members are built in that order and this one is built from it.
  CountingProbe probe{real};
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
  }
  // `words` is everything after gh, query and flags included.
  void answer(std::string words, const std::string& out, int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, "", exit);
  }
  void runs(const std::string& out, int exit = 0) {
    answer("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", out, exit);
  }
  void jobs(int run, const std::string& out, int exit = 0) {
    answer("api repos/o/r/actions/runs/" + std::to_string(run) + "/jobs?per_page=1", out, exit);
  }
  // `checks` must be a JSON array, since its elements become the vector of check runs.
  Result<ZeroJobScan, std::string> scan(const char* checks = "[]") {
    auto parsed = Json::parse(checks);
    return zero_job_scan(probe, dir, "o/r", "abc", std::vector<Json>(parsed.begin(), parsed.end()));
  }
};

// Each run tests one rule. Runs 30 and 10 can become rows, 5 is older than 6 on the same path, 40
// was cancelled and 41 is still going. Run 42 gets jobs and 43 a linking check in the first test.
// The id of 44 is text and 45 has no path, so neither can be a candidate. The last page has no
// workflow_runs and is skipped.
constexpr const char* kRuns = R"([
  {"workflow_runs":[
    {"id":30,"path":".github/workflows/z.yml","status":"completed","conclusion":"failure",
     "html_url":"https://github.com/o/r/actions/runs/30","created_at":"t30"},
    {"id":10,"path":".github/workflows/a.yml","status":"completed","conclusion":"startup_failure",
     "html_url":"https://github.com/o/r/actions/runs/10","created_at":"t10"},
    {"id":5,"path":".github/workflows/b.yml","status":"completed","conclusion":"failure"},
    {"id":6,"path":".github/workflows/b.yml","status":"completed","conclusion":"success"}]},
  {"workflow_runs":[
    {"id":40,"path":".github/workflows/c.yml","status":"completed","conclusion":"cancelled"},
    {"id":41,"path":".github/workflows/d.yml","status":"in_progress","conclusion":null},
    {"id":42,"path":".github/workflows/e.yml","status":"completed","conclusion":"failure"},
    {"id":43,"path":".github/workflows/f.yml","status":"completed","conclusion":"failure"},
    {"id":"44","path":".github/workflows/g.yml","status":"completed","conclusion":"failure"},
    {"id":45,"status":"completed","conclusion":"failure"}]},
  {"other":1}])";

TEST_F(ZeroJob, FailedRunsWithoutJobsBecomeFailedChecksInPathOrder) {
  runs(kRuns);
  jobs(30, R"({"total_count":0,"jobs":[]})");
  jobs(10, R"({"total_count":0})");
  // Two jobs ran, so run 42 costs a jobs read but gives no row.
  jobs(42, R"({"total_count":2})");
  // Run 43 is known from a check's link (html_url when details_url is no text).
  auto got = scan(R"([{"name":"x","details_url":7,"html_url":"https://github.com/o/r/actions/runs/43/job/1"}])");
  ASSERT_TRUE(got) << got.error();
  // Run 10 comes first although run 30 is listed before it, because a.yml sorts before z.yml.
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(got->rows[0].dump(), Json::parse(R"({"name":".github/workflows/a.yml","status":"completed",
      "conclusion":"startup_failure","startedAt":"t10","detailsUrl":"https://github.com/o/r/actions/runs/10",
      "workflow":".github/workflows/a.yml"})").dump());
  EXPECT_EQ(got->rows[1]["name"], ".github/workflows/z.yml");
  // Four from the first page and six from the second; runs that can never be candidates are kept
  // here too.
  EXPECT_EQ(got->runs.size(), 10u);
  // One listing and one jobs read per candidate: a, e, z.
  EXPECT_EQ(probe.calls(), 4u);
  const std::string calls = testing::read_file(fake / "calls.jsonl");
  // Run 6 replaces it as the newest on b.yml, and its success ends that path before any jobs read.
  EXPECT_EQ(calls.find("runs/5/jobs"), std::string::npos) << "an older run of a workflow is not a candidate";
  EXPECT_EQ(calls.find("runs/43/jobs"), std::string::npos);
}

TEST_F(ZeroJob, ListingsAndTheirFailures) {
  struct Case {
    std::string name, listing;
    int exit;
    std::optional<std::string> error;
    std::size_t runs;
  };
  for (const auto& c : std::vector<Case>{
           {"no runs", R"([{"workflow_runs":[]}])", 0, std::nullopt, 0},
           {"one object is one page", R"({"workflow_runs":[{"id":1,"path":"p","status":"completed","conclusion":"success"}]})", 0,
            std::nullopt, 1},
           {"a failed read", "{}", 1, "the runs listing read failed", 0},
           {"not JSON", "<html>", 0, "the runs listing was unparseable: ", 0},
       }) {
    runs(c.listing, c.exit);
    // Makes sure no exit fixture stands for a case meant to exit 0, such as the one that follows
    // the failed read.
    if (!c.exit) fs::remove(fake / "gh" / "api repos%o%r%actions%runs?head_sha=abc&per_page=100 --paginate --slurp.exit");
    auto got = scan();
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      // Compared as a prefix, because the parser's own words follow the colon.
      EXPECT_EQ(got.error().rfind(*c.error, 0), 0u) << c.name << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_TRUE(got->rows.empty()) << c.name;
      EXPECT_EQ(got->runs.size(), c.runs) << c.name;
    }
  }
}

// Candidates are taken in path order: run 10 on a.yml is counted, then run 42 on e.yml fails and
// stops the scan. Runs 43 and 30 sort later, so they need no fixtures.
TEST_F(ZeroJob, AJobsReadFailingFailsTheScan) {
  runs(kRuns);
  jobs(10, R"({"total_count":0})");
  struct Case {
    std::string out;
    int exit;
    std::string error;
  };
  // The negative total is well-formed JSON but not a count, so it must end as an error instead of
  // passing for zero jobs.
  for (const auto& c : std::vector<Case>{
           {"{}", 1, "the jobs read for run 42 failed"},
           {"nope", 0, "the jobs read for run 42 was unparseable: "},
           {R"({"total_count":-1})", 0, "the jobs read for run 42 carried no total_count"},
       }) {
    // Clears the exit status the first case stored, so the later cases reach the parser.
    fs::remove(fake / "gh" / "api repos%o%r%actions%runs%42%jobs?per_page=1.exit");
    jobs(42, c.out, c.exit);
    auto got = scan();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
  }
}

TEST_F(ZeroJob, CancelledChecksThatTimedOutAreRelabelled) {
  // No runs means no jobs reads, so the calls counted at the end are the listing and the
  // annotation reads.
  runs("[]");
  const std::string hit = R"({"annotation_level":"failure","message":"The job exceeded the maximum execution time of 60m"})";
  // The search has to pass a page whose warning carries the right words and a page that is no
  // array before it finds the failure on the third.
  answer("api repos/o/r/check-runs/1/annotations --paginate --slurp", "[[" R"({"annotation_level":"warning","message":"exceeded the maximum execution time"})" "]," "7," "[" + hit + "]]");
  answer("api repos/o/r/check-runs/2/annotations --paginate --slurp", "[" + hit + "]");
  answer("api repos/o/r/check-runs/3/annotations --paginate --slurp", R"([{"annotation_level":"failure","message":"other"}])");
  // The text would match, but the exit status of 1 must keep check 6 as it is.
  answer("api repos/o/r/check-runs/6/annotations --paginate --slurp", "[" + hit + "]", 1);
  auto got = scan(R"([
    {"id":1,"conclusion":"cancelled","name":"paged","output":{"annotations_count":2}},
    {"name":"flat","conclusion":"cancelled","id":2,"output":{"annotations_count":1},"timeout":"old"},
    {"id":3,"conclusion":"cancelled","output":{"annotations_count":1}},
    {"id":4,"conclusion":"cancelled","output":{"annotations_count":0}},
    {"id":5,"conclusion":"cancelled"},
    {"id":6,"conclusion":"cancelled","output":{"annotations_count":1}},
    {"id":7,"conclusion":"failure","output":{"annotations_count":1}}])");
  ASSERT_TRUE(got) << got.error();
  const auto& c = got->check_runs;
  ASSERT_EQ(c.size(), 7u);
  const std::string msg = "The job exceeded the maximum execution time of 60m";
  EXPECT_EQ(c[0]["conclusion"], "timed_out");
  EXPECT_EQ(c[0]["timeout"], msg);
  // The conclusion keeps its place; an old timeout is replaced where it stood.
  EXPECT_EQ(c[1].dump(), Json::parse(R"({"name":"flat","conclusion":"timed_out","id":2,
      "output":{"annotations_count":1},"timeout":")" + msg + R"("})").dump());
  // These five stay as they were, in order: another message, a zero count, no output at all, a
  // failed read, and a check that was not cancelled.
  for (std::size_t i = 2; i < 7; ++i) {
    EXPECT_NE(c[i]["conclusion"], "timed_out") << i;
    EXPECT_FALSE(c[i].contains("timeout")) << i;
  }
  // Annotations were read only for the cancelled checks that have some: 1, 2, 3, 6.
  EXPECT_EQ(probe.calls(), 5u);
}

TEST(ZeroJobRows, TheChecksListShape) {
  ZeroJobRun run{"p.yml", "https://x/runs/1", "failure", "t"};
  EXPECT_EQ(zero_job_checks_list_row(run).dump(),
            R"({"name":"p.yml","bucket":"fail","link":"https://x/runs/1","workflow":"p.yml","startedAt":"t","completedAt":""})");
  // Of two runs with one id the first stays.
  std::vector<Json> runs = {Json::parse(R"({"id":9,"path":"p","status":"completed","conclusion":"failure","created_at":"first"})"),
                            Json::parse(R"({"id":9,"path":"p","status":"completed","conclusion":"success"})")};
  // This counter gives zero for every run, so the choice between the two entries alone decides the
  // result. Had the second replaced the first, its success would leave no row.
  auto got = zero_job_failures(runs, {}, [](std::uint64_t) -> Result<std::uint64_t, std::string> { return 0; });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].created_at, "first");
}

}  // namespace
}  // namespace jiv::pr_status_facts
