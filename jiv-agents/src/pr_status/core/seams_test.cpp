#include "pr_status/core/seams.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status::seams {
namespace {

namespace fs = std::filesystem;
using gate_probes::HoldVerdict;
using json_text::Json;

// The `gh` and `jiv` stand-ins, answering from the test's fixtures.
struct Seams : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe{real};
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()},
        {"JIV_BIN", testing::fake_bin("jiv").string()}});
  }
  void api(std::string path, const std::string& out, int exit = 0) {
    testing::gh_answer(fake, "api " + path, out, "", exit);
  }
};

TEST_F(Seams, RerunRecoveryFindsEarlierFailedAttempts) {
  api("repos/o/r/actions/runs?head_sha=abc&per_page=100", R"({"workflow_runs":[
      {"id":1,"conclusion":"success","run_attempt":1},
      {"id":"2","conclusion":"success","run_attempt":3},
      {"id":3,"conclusion":"success","run_attempt":2},
      {"id":4,"conclusion":"failure","run_attempt":2},
      {"conclusion":"success","run_attempt":2}]})");
  api("repos/o/r/actions/runs/2/attempts?per_page=100", R"({"workflow_runs":[
      {"run_attempt":1,"conclusion":"failure"},{"run_attempt":2,"conclusion":"cancelled"},
      {"run_attempt":3,"conclusion":"success"}]})");
  api("repos/o/r/actions/runs/2/attempts/1/jobs?per_page=100", R"({"jobs":[
      {"name":"test","conclusion":"failure"},{"name":"lint","conclusion":"success"},
      {"name":"","conclusion":"failure"},{"name":"test","conclusion":"timed_out"}]})");
  api("repos/o/r/actions/runs/3/attempts?per_page=100", R"({"workflow_runs":[{"run_attempt":1,"conclusion":"startup_failure"}]})");
  api("repos/o/r/actions/runs/3/attempts/1/jobs?per_page=100", "{}", 1);  // a failed jobs read still recovered
  Json got = rerun_recovery(probe, dir, "o/r", "abc", std::nullopt);
  EXPECT_EQ(got.dump(), R"({"recovered":true,"failed":["test","test"]})");
  // The listing, two attempts reads, two jobs reads; run 1 (first attempt) and 4 never examined.
  EXPECT_EQ(probe.calls(), 5u);
  const std::string calls = testing::read_file(fake / "calls.jsonl");
  EXPECT_EQ(calls.find("runs/1/attempts"), std::string::npos);
  EXPECT_EQ(calls.find("runs/4/attempts"), std::string::npos);
}

TEST_F(Seams, RerunRecoveryWithoutWork) {
  EXPECT_EQ(rerun_recovery(probe, dir, "o/r", "", std::nullopt), no_recovery());
  EXPECT_EQ(rerun_recovery(probe, dir, "", "abc", std::nullopt), no_recovery());
  EXPECT_EQ(rerun_recovery(probe, dir, "o/r", "abc", Json::array()), no_recovery());
  EXPECT_EQ(probe.calls(), 0u);
  // A cancelled earlier attempt does not count.
  api("repos/o/r/actions/runs/9/attempts?per_page=100", R"({"workflow_runs":[{"run_attempt":1,"conclusion":"cancelled"}]})");
  EXPECT_EQ(rerun_recovery(probe, dir, "o/r", "abc",
                           Json::parse(R"([{"id":9,"conclusion":"success","run_attempt":2}])")),
            no_recovery());
  EXPECT_EQ(probe.calls(), 1u);
  // An unreadable listing is no recovery.
  EXPECT_EQ(rerun_recovery(probe, dir, "o/r", "zzz", std::nullopt), no_recovery());
}

TEST_F(Seams, TheHoldCheck) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    HoldVerdict verdict;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {HoldVerdict::Kind::clear, ""}},
           {{{"FAKE_JIV_HOLD_EXIT", "3"}, {"FAKE_JIV_HOLD_STDOUT", " node-1 is held \n"}},
            {HoldVerdict::Kind::held, "node-1 is held"}},
           {{{"FAKE_JIV_HOLD_EXIT", "3"}}, {HoldVerdict::Kind::held, ""}},
       }) {
    testing::EnvScope knobs(c.knobs);
    EXPECT_EQ(hold_verdict(dir, 4, std::nullopt), c.verdict) << c.verdict.reason;
  }
  {
    testing::EnvScope knobs("FAKE_JIV_HOLD_EXIT", "1");
    EXPECT_EQ(hold_verdict(dir, 4, std::nullopt).kind, HoldVerdict::Kind::unreadable);
  }
  {
    testing::EnvScope none("JIV_BIN", (testing::tree() / "no-such-jiv").string());
    EXPECT_EQ(hold_verdict(dir, 4, std::nullopt).kind, HoldVerdict::Kind::unreadable);
  }
  // A PR view without a head gives no facts, so the hold check decides.
  EXPECT_EQ(hold_verdict(dir, 4, Json::object({{"number", 4}})).kind, HoldVerdict::Kind::clear);
  const std::string calls = testing::read_file(fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"("do","pr","hold-check","4")"), std::string::npos) << calls;

  // A whole view gives the PR's facts (its number from the request when the view
  // lacks one): the dispatch-hold probe decides; a checkout of no backlog
  // project has no hold to find, and the hold check is not asked.
  fs::remove(fake / "calls.jsonl");
  const Json view = Json::object({{"headRefOid", "0123456789abcdef0123456789abcdef01234567"},
                                  {"headRefName", "topic"},
                                  {"baseRefName", "main"},
                                  {"html_url", "https://github.com/o/r/pull/4"},
                                  {"body", ""}});
  EXPECT_EQ(hold_verdict(dir, 4, view), (HoldVerdict{HoldVerdict::Kind::clear, ""}));
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
}

TEST_F(Seams, MergeSettingsAndTheGrant) {
  EXPECT_EQ(merge_authority(dir).dump(), R"({"config_auto_merge_enabled":false,"grant":false})");
  // Another project, since a project's settings are read once per process.
  fs::path other = testing::tree() / "other";
  fs::create_directories(other);
  testing::write_file(other / ".jiv" / "config.toml", "[auto_merge]\nenabled = true\ngrant = \"dispatch\"\n");
  EXPECT_EQ(merge_authority(other).dump(), R"({"config_auto_merge_enabled":true,"grant":true})");
  // The grant verdict of the PR: no node of an empty backlog carries it.
  EXPECT_EQ(merge_execution(dir, 4).dump(),
            R"({"state":"absent","reason":"no graph-linked node carries this PR","node_id":null,"claim_state":null,)"
            R"("grant":null})");
}

}  // namespace
}  // namespace jiv::pr_status::seams
