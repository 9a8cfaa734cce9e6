#include "merge/authorized_merge/real_probes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::authorized_merge {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Unresolved = ChecksRead::Unresolved;

TEST(ChecksReadFromReply, EachFieldAndTheFallback) {
  for (const char* reply : {"not json", "", "[1,2]"}) {
    ChecksRead r = checks_read_from_reply(reply);
    EXPECT_EQ(r.verdict, "unknown") << reply;
    EXPECT_FALSE(r.optional_reviews_unresolved || r.rerun_recovered || r.recovered_failures || r.missing_checks);
  }
  ChecksRead full = checks_read_from_reply(
      R"({"verdict":"green","optional_reviews_unresolved":0,"rerun_recovered":true,"recovered_failures":["lint",3,"unit"],
          "ready_blockers":["x","github_blocked"],"github_merge_state":{"missing_required_checks":["build",7,"test"],"source":"s"}})");
  EXPECT_EQ(full.verdict, "green");
  EXPECT_EQ(full.optional_reviews_unresolved, (Unresolved{true, 0}));
  EXPECT_EQ(full.rerun_recovered, true);
  EXPECT_EQ(full.recovered_failures, (std::vector<std::string>{"lint", "unit"}));
  EXPECT_EQ(full.missing_checks, "build, test");

  struct Case {
    const char* reply;
    std::optional<Unresolved> unresolved;
    std::optional<std::string> missing;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"optional_reviews_unresolved":2.5})", Unresolved{false, 0}, std::nullopt},
           {R"({"optional_reviews_unresolved":"2"})", Unresolved{false, 0}, std::nullopt},
           {R"({"optional_reviews_unresolved":-3})", Unresolved{true, -3}, std::nullopt},
           {R"({"optional_reviews_unresolved":18446744073709551615})", Unresolved{false, 0}, std::nullopt},
           {R"({"ready_blockers":["github_blocked"]})", std::nullopt, "github_blocked"},
           {R"({"ready_blockers":["github_blocked"],"github_merge_state":{"source":""}})", std::nullopt, ""},
           {R"({"ready_blockers":["github_blocked"],"github_merge_state":{"missing_required_checks":[],"source":"BLOCKED"}})",
            std::nullopt, "BLOCKED"},
           {R"({"ready_blockers":["github_blocked"],"github_merge_state":{"missing_required_checks":[1],"source":5}})",
            std::nullopt, "github_blocked"},
           {R"({"ready_blockers":["ci_red"],"github_merge_state":{"source":"s"}})", std::nullopt, std::nullopt},
           {R"({"ready_blockers":"github_blocked"})", std::nullopt, std::nullopt},
       }) {
    ChecksRead r = checks_read_from_reply(c.reply);
    EXPECT_EQ(r.optional_reviews_unresolved, c.unresolved) << c.reply;
    EXPECT_EQ(r.missing_checks, c.missing) << c.reply;
    EXPECT_EQ(r.verdict, "unknown") << c.reply;
  }
}

struct WithStandIns : ::testing::Test {
  fs::path fake = jiv::testing::tree() / "fake";
  fs::path dir = jiv::testing::tree() / "repo";
  std::optional<jiv::testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_FAKE_DIR", fake.string()}, {"JIV_BIN", jiv::testing::fake_bin("jiv").string()}});
  }
};

TEST_F(WithStandIns, ReviewHoldByTheVerbsExit) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    GateVerdict verdict;
  };
  for (const auto& c : std::vector<Case>{
           {{}, GateVerdict::pass()},
           {{{"FAKE_JIV_REVIEW_HOLD_EXIT", "3"}}, GateVerdict::block("a review is in flight on this PR")},
           {{{"FAKE_JIV_REVIEW_HOLD_EXIT", "3"}, {"FAKE_JIV_REVIEW_HOLD_STDOUT", " reviewer r1 runs \n"}},
            GateVerdict::block("reviewer r1 runs")},
           {{{"FAKE_JIV_REVIEW_HOLD_EXIT", "1"},
             {"FAKE_JIV_REVIEW_HOLD_STDOUT", "out"},
             {"FAKE_JIV_REVIEW_HOLD_STDERR", " journal unreadable\n"}},
            GateVerdict::unknown("review-activity-unreadable (exit Some(1)): journal unreadable; refusing to assume no "
                                 "review is running")},
           {{{"FAKE_JIV_REVIEW_HOLD_CRASH", "1"}},
            GateVerdict::unknown("review-activity-unreadable (exit None): ; refusing to assume no review is running")},
       }) {
    jiv::testing::EnvScope knobs(c.knobs);
    EXPECT_EQ(RealProbes{}.review_hold(dir, 8), c.verdict) << c.verdict.detail;
  }
  auto log = jiv::testing::read_file(fake / "calls.jsonl");
  auto first = json_text::parse(log.substr(0, log.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["argv"], Json::array({"do", "pr", "review-hold", "check", "8"}));

  jiv::testing::EnvScope missing("JIV_BIN", (jiv::testing::tree() / "no-such-jiv").string());
  auto v = RealProbes{}.review_hold(dir, 8);
  EXPECT_EQ(v.kind, GateVerdict::Kind::unknown);
  EXPECT_TRUE(v.detail.starts_with("review-activity-unreadable (")) << v.detail;
  EXPECT_TRUE(v.detail.ends_with("); refusing to assume no review is running")) << v.detail;
}

TEST_F(WithStandIns, JivAndGhRunsAreBoundedAndTheirTimeOutIsAnError) {
  auto shell = RealProbes{}.jiv_shell(dir, {"do", "pr", "hold-check", "3"});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->code, 0);
  {
    jiv::testing::EnvScope hang("FAKE_JIV_HANG", "1");
    auto timed = RealProbes{}.jiv(dir, {"do", "pr", "hold-check", "3"}, 1);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), "jiv timed out after 1s");
  }
  const fs::path bin = jiv::testing::tree() / "bin";
  jiv::testing::write_file(bin / "gh", "#!/bin/sh\necho \"out $*\"; echo err >&2; exit 4\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  jiv::testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  auto gh = RealProbes{}.run_gh(dir, {"api", "repos/{owner}/{repo}/compare/main...abc", "--jq", ".behind_by"});
  ASSERT_TRUE(gh);
  EXPECT_FALSE(gh->success);
  EXPECT_EQ(gh->text, "out api repos/{owner}/{repo}/compare/main...abc --jq .behind_by\nerr\n");
  jiv::testing::EnvScope none("PATH", (jiv::testing::tree() / "empty").string());
  EXPECT_FALSE(RealProbes{}.run_gh(dir, {"api", "x"}));
}

TEST(LiveLanes, TheRepositorysLaneSlotClaims) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  bounded_cmd::Command init("git", {"init", "-q", repo.string()});
  ASSERT_TRUE(bounded_cmd::output_with_timeout(std::move(init), 30));
  EXPECT_EQ(RealProbes{}.live_lanes(repo), 0u);
  claims::AcquireOpts opts;
  opts.root = fs::canonical(repo);
  opts.ttl_ms = 600000;
  opts.pid_unavailable = true;
  for (const char* key : {"lane-slot:1", "lane-slot:2", "node:n1"})
    ASSERT_TRUE(claims::acquire(key, "worker", opts).acquired()) << key;
  EXPECT_EQ(RealProbes{}.live_lanes(repo), 2u);
  EXPECT_EQ(RealProbes{}.live_lanes(jiv::testing::tree() / "not-a-repo"), 0u);
}

TEST(RealSlot, TakeAndReleaseGoThroughTheSlot) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(RealProbes{}.take_slot(repo, "main", 4));
  auto other = RealProbes{}.take_slot(repo, "main", 5);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "merge slot already held by pr:4");
  RealProbes{}.release_slot(repo, "main", 4);
  EXPECT_TRUE(RealProbes{}.take_slot(repo, "main", 5));
}

}  // namespace
}  // namespace jiv::authorized_merge
