/*
 * Checks when periodic arms start, using two rows of the real arm table: one with a zero period
 * and one that waits its first period. Each test builds a FleetArms with a single arm and passes a
 * spawn callback that stores jobs instead of running them. An arm therefore stays running from the
 * tick that starts it until the test calls the stored job.
 */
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
  // The real housekeeping body runs below, so its home and temp root are pointed into the test
  // tree.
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
  // The stamp shows that the job did its work in this home, not merely that it was queued.
  EXPECT_TRUE(fs::exists(home / "worktree-sweep.stamp"));
}

// An arm that waits its first period (the liveness timer) starts a whole period
// after the arms are made, then a period after each start, never twice at once;
// ticks while it runs leave its last start where it was.
TEST(FleetArms, TheLivenessTimerRunsAMinuteAfterItsLastStart) {
  const auto& table = fleet_arm_table();
  auto it = std::find_if(table.begin(), table.end(), [](const Arm& a) { return std::string(a.name) == "liveness_sweep"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->period, std::chrono::seconds(60));
  EXPECT_TRUE(it->waits_first_period);

  // Arm::run is a plain function pointer, so the lambda cannot capture a local counter; the reset
  // keeps repeated runs in one process independent.
  static int runs = 0;
  runs = 0;
  Arm counted{"counted", it->period, [](const Ctx&) { ++runs; }, true};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FleetArms arms(DaemonOptions{}, {counted}, t0);
  const fs::path home = t::tree() / "root/agents";
  auto ctx = std::make_shared<const Ctx>(
      Ctx{std::nullopt, paths::AgentsHome::at(home), Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}});
  std::vector<std::function<void()>> started;
  auto spawn = [&](std::function<void()> job) { started.push_back(std::move(job)); };
  using std::chrono::milliseconds;
  arms.tick_at(t0, ctx, spawn);
  arms.tick_at(t0 + milliseconds(59'900), ctx, spawn);
  EXPECT_TRUE(started.empty());
  arms.tick_at(t0 + milliseconds(60'000), ctx, spawn);
  ASSERT_EQ(started.size(), 1u);
  // 65 s after the start at 60 s the period has passed, but the first job has not been called yet.
  arms.tick_at(t0 + milliseconds(125'000), ctx, spawn);
  EXPECT_EQ(started.size(), 1u) << "one pass at a time";
  started[0]();
  EXPECT_EQ(runs, 1);
  // The refused tick left the last start at 60 s, so the same instant now starts a run.
  arms.tick_at(t0 + milliseconds(125'000), ctx, spawn);
  EXPECT_EQ(started.size(), 2u) << "the first tick after it ended, a minute after the last start";
  started[1]();
  // The period counts from the actual start at 125 s: 59.9 s is too early, 60 s is due.
  arms.tick_at(t0 + milliseconds(184'900), ctx, spawn);
  EXPECT_EQ(started.size(), 2u);
  arms.tick_at(t0 + milliseconds(185'000), ctx, spawn);
  EXPECT_EQ(started.size(), 3u);
}

}  // namespace
}  // namespace jiv::daemon
