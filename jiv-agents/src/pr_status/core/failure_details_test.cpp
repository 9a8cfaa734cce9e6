#include "pr_status/core/failure_details.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `gh` stand-in answering from fixtures; the job logs kept in a test directory.
struct Failures : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  fs::path cache = testing::tree() / "pr-status";
  // Filled in SetUp and kept as a member, so the changed environment lasts through the test body.
  std::optional<testing::EnvScope> env;
  // Has to stand before probe, which is initialised from it; members are initialised in the order
  // they are declared.
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe{real};
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()},
        {"JIV_PR_STATUS_CACHE_DIR", cache.string()}});
  }
  void gh(std::string words, const std::string& out, const std::string& err = "", int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, err, exit);
  }
  // Answers only the call with the escape flag, the form job_log tries first.
  void log(int job, const std::string& text) { gh("api --allow-escape-sequences repos/o/r/actions/jobs/" + std::to_string(job) + "/logs", text); }
  // The owner, the repo and the job id all come from the details URL, and they must match the
  // paths registered with gh.
  static Json check(const std::string& name, int job) {
    return Json::object({{"name", name}, {"detailsUrl", "https://github.com/o/r/actions/runs/1/job/" + std::to_string(job)}});
  }
  // The key "o--r" becomes part of the cache file names, as in job-o--r-12.json.
  std::vector<Json> collect(std::vector<Json> rows, std::optional<std::map<std::string, Json>> prior = std::nullopt) {
    return collect_failures(probe, dir, "o--r", rows, prior);
  }
};

TEST_F(Failures, SevenFailingChecksGiveSixRecords) {
  std::vector<Json> rows;
  // These rows carry a context and no job URL, so no gh call is made for them.
  for (int i = 0; i < 7; ++i) rows.push_back(Json::object({{"context", "ci/" + std::to_string(i)}, {"state", "FAILURE"}}));
  auto got = collect(rows);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].dump(), R"({"check":"ci/0","detail":"not an Actions job (commit status); no job log to read"})");
  // The delimiter j is needed because the text itself holds a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(got[5].dump(), R"j({"check":"(2 more failing check(s) not detailed)"})j");
  EXPECT_EQ(probe.calls(), 0u);
}

TEST_F(Failures, TheLogNamesTheStepTheErrorAndTheUnreachedSteps) {
  // Steps a and b are planned and b never gets a result, so b is the unreached one. Two lines name
  // a failing step, and the first gives a, not later.
  log(11, "2026-01-01T00:00:00Z smoke: planned: a\nsmoke: planned: b\nsmoke: pass 1.5s a\nerror: broke\n"
          "2026-01-01T00:00:01Z step failed, stopping (fail-fast): a\nstep failed, stopping (fail-fast): later\n");
  // The first error is read from the lines before the fail-fast line only.
  log(12, "smoke: planned: a\nsmoke: pass 1s a\nerror: x\nstep failed, stopping fail-fast: a\nerror: after\n");
  // The timeout text must win over the "error: broke" line of the same log.
  Json timed = check("slow", 11);
  timed["timeout"] = "The job exceeded the maximum execution time of 60m";
  auto got = collect({timed, check("quick", 12)});
  ASSERT_EQ(got.size(), 2u);
  // Parsing and dumping again only removes the line break and spaces of the literal; the key order
  // stays and is compared.
  EXPECT_EQ(got[0].dump(), Json::parse(R"({"check":"slow","first_error":"The job exceeded the maximum execution time of 60m",
      "job_id":"11","step":"a","unreached_steps":["b"]})").dump());
  EXPECT_EQ(got[1].dump(), R"({"check":"quick","job_id":"12","step":"a","first_error":"error: x"})");
  // Two log fetches, and no step read: the runner named its steps.
  EXPECT_EQ(probe.calls(), 2u);
  // Kept: a second collection reads the cache files.
  (void)collect({check("quick", 12)});
  EXPECT_EQ(probe.calls(), 2u);
  EXPECT_TRUE(fs::exists(cache / "job-o--r-12.json"));
}

TEST_F(Failures, APriorRecordIsReusedWithoutACall) {
  // The map is keyed by job id. The result keeps the name "old" although the row says "new", which
  // shows that the record is reused whole.
  std::map<std::string, Json> prior = {{"13", Json::object({{"check", "old"}, {"job_id", "13"}, {"step", "s"}})}};
  auto got = collect({check("new", 13)}, prior);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"check":"old","job_id":"13","step":"s"})");
  EXPECT_EQ(probe.calls(), 0u);
}

TEST_F(Failures, AnEmptyLogLeadsToTheSteps) {
  log(14, "");
  // Of the three skipped steps only test is expected as unreached; "Post build" and "Complete job"
  // are not reported. With no log text there is no first_error either.
  gh("api repos/o/r/actions/jobs/14", R"({"steps":[{"name":"build","conclusion":"failure"},
      {"name":"test","conclusion":"skipped"},{"name":"Post build","conclusion":"skipped"},
      {"name":"Complete job","conclusion":"skipped"}]})");
  auto got = collect({check("c", 14)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"check":"c","job_id":"14","unreached_steps":["test"],"step":"build"})");
}

TEST_F(Failures, LogFetchFailures) {
  // 159 ASCII bytes and a two-byte character across byte 160: the character goes whole.
  const std::string long_error = std::string(159, 'x') + "\xc3\xa9" + std::string(339, 'y');
  gh("api --allow-escape-sequences repos/o/r/actions/jobs/15/logs", "", long_error, 1);
  gh("api --allow-escape-sequences repos/o/r/actions/jobs/16/logs", "",
     "the log holds terminal escape sequences; refusing to print\n", 1);
  // A diagnostic of blanks only is trimmed to nothing and must come back as "gh error".
  gh("api --allow-escape-sequences repos/o/r/actions/jobs/17/logs", "", "  \n", 1);
  auto got = collect({check("a", 15), check("b", 16), check("c", 17)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["detail"], "log unavailable: " + std::string(159, 'x'));
  EXPECT_EQ(got[1]["detail"],
            "log unavailable: the log holds terminal escape sequences; refusing to print fetch the raw log to a file: "
            "gh api repos/o/r/actions/jobs/16/logs --allow-escape-sequences > ci-log.txt");
  EXPECT_EQ(got[2]["detail"], "log unavailable: gh error");
  {
    // The cache directory is unknown only when its own variable, the state directory and HOME are
    // all unset. The inner braces confine these changes to this one check.
    testing::EnvScope no_cache("JIV_PR_STATUS_CACHE_DIR", std::nullopt);
    testing::EnvScope no_state({{"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
    auto none = job_log(probe, dir, "o--r", "o", "r", "18");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no pr-status cache dir");
  }
}

TEST_F(Failures, AnOlderGhIsAskedAgainWithoutTheFlag) {
  // The refusal must name the unknown flag, since that wording triggers the second call; the plain
  // path is registered apart, and the count of 2 covers both calls.
  gh("api --allow-escape-sequences repos/o/r/actions/jobs/19/logs", "", "unknown flag: --allow-escape-sequences\n", 1);
  gh("api repos/o/r/actions/jobs/19/logs", "the log\n");
  auto got = job_log(probe, dir, "o--r", "o", "r", "19");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "the log\n");
  EXPECT_EQ(probe.calls(), 2u);
}

TEST_F(Failures, EscapeSequencesNeverReachTheCacheOrTheCaller) {
  // A cache file of invalid JSON is ignored and replaced.
  testing::write_file(cache / "job-o--r-20.json", "{torn");
  // Covers a colour code, a title ended by BEL, a link ended by ESC and a backslash, a DCS string
  // and a C1 control. The literal is split before "2J" because a hex escape takes in every hex
  // digit that follows it.
  log(20, "a\x1b[31mred\x1b[0m\n\x1b]0;evil title\x07title\n\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\\n"
          "\x1bP+q544e\x1b\\dcs\n\xc2\x9b" "2Jc1\n");
  auto got = job_log(probe, dir, "o--r", "o", "r", "20");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "ared\ntitle\nlink\ndcs\n2Jc1\n");
  auto stored = json_text::parse(testing::read_file(cache / "job-o--r-20.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["log"], *got);
  // The time is stored with its fraction, as a floating-point number.
  EXPECT_TRUE((*stored)["ts"].is_number_float());
  // A cached log is cleaned again when read, whoever wrote it.
  testing::write_file(cache / "job-o--r-21.json", R"({"ts":1.0,"log":"x\u001b]2;t\u0007y"})");
  // No answer is registered for job 21, so the text can only come from the file; the count of 1
  // below is the fetch of job 20.
  EXPECT_EQ(*job_log(probe, dir, "o--r", "o", "r", "21"), "xy");
  EXPECT_EQ(probe.calls(), 1u);
}

}  // namespace
}  // namespace jiv::pr_status
