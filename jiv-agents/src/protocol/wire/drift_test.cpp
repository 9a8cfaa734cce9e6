#include "protocol/wire/drift.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::drift {
namespace {

namespace fs = std::filesystem;

TEST(Drift, FingerprintFollowsTheFile) {
  auto f = testing::tree() / "prog";
  testing::write_file(f, "one");
  auto a = ExeFingerprint::of(f);
  ASSERT_TRUE(a);
  EXPECT_EQ(self_drift(*a), Outcome::same);
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_EQ(self_drift(*a), Outcome::drift);
  fs::remove(f);
  EXPECT_EQ(self_drift(*a), Outcome::undetermined);
  EXPECT_EQ(classify(std::nullopt, a), Outcome::undetermined);
  EXPECT_TRUE(ExeFingerprint::current());
}

TEST(Drift, KeeperPathNote) {
  auto bin = testing::tree() / "rel" / "jiv-agents";
  auto other = testing::tree() / "old" / "jiv-agents";
  testing::write_file(bin, "new build");
  testing::write_file(other, "old build!");
  const std::string keeper = bin.string() + " --store-keeper --home h";
  struct Case {
    std::vector<std::string> commands;
    std::optional<fs::path> running;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {{"sleep 5", keeper}, bin, "store keeper: " + bin.string() + " (the installed release path)"},
      {{keeper}, other, "store keeper: " + bin.string() + " (not the installed release path)"},
      {{keeper}, std::nullopt, "store keeper: " + bin.string() + " (not the installed release path)"},
      {{bin.string() + " --keeper"}, bin, std::nullopt},    // not a store keeper
      {{"jiv-agentsx --store-keeper"}, bin, std::nullopt},  // another program
      {{"/x/jiv-agents --store-keeper", keeper}, bin, "store keeper: /x/jiv-agents (not the installed release path)"},
      {{}, bin, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keeper_path_note(c.commands, c.running), c.note);
}

TEST(Drift, Warning) {
  EXPECT_FALSE(drift_warning(DriftState::fresh, 5));
  EXPECT_EQ(*drift_warning(DriftState::drifted, 42),
            "jiv agents: the running daemon (pid 42) is an older build than the installed binary; run `jiv agents "
            "restart` to pick up the new build (it restarts the daemon only and keeps PTY workers).");
  EXPECT_EQ(drift_warning(DriftState::drifted, std::nullopt)->substr(0, 30), "jiv agents: the running daemon");
}

}  // namespace
}  // namespace jiv::drift
