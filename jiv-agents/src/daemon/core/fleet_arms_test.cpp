#include "daemon/core/fleet_arms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testkit/test_env.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(FleetArms, HousekeepingStartsEveryTickButNeverOverlapsItself) {
  const auto& table = fleet_arm_table();
  auto it = std::find_if(table.begin(), table.end(), [](const Arm& a) { return std::string(a.name) == "housekeeping"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->period, std::chrono::seconds(0));

  fs::path home = t::tree() / "root/agents";
  fs::create_directories(home);
  fs::create_directories(t::tree() / "tmp");
  t::EnvScope env({{"JIV_AGENTS_HOME", home.string()},
                   {"JIV_RECLAIM_TEMP_ROOT", (t::tree() / "tmp").string()},
                   {"JIV_RECLAIM_STATE_ROOT", std::nullopt},
                   {"JIV_BIN", (t::tree() / "no-jiv").string()},
                   {"PATH", "/usr/bin:/bin"}});
  auto ctx = std::make_shared<const Ctx>(
      Ctx{std::nullopt, paths::AgentsHome::at(home), Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}});
  FleetArms arms(DaemonOptions{}, {*it});
  std::vector<std::function<void()>> started;
  auto spawn = [&](std::function<void()> job) { started.push_back(std::move(job)); };
  arms.tick(ctx, spawn);
  ASSERT_EQ(started.size(), 1u);
  arms.tick(ctx, spawn);
  EXPECT_EQ(started.size(), 1u) << "a second job while the first runs";
  started[0]();
  arms.tick(ctx, spawn);
  EXPECT_EQ(started.size(), 2u) << "the next tick after it finished starts one again";
  EXPECT_TRUE(fs::exists(home / "worktree-sweep.stamp"));
}

}  // namespace
}  // namespace jiv::daemon
