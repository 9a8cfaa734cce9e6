/*
 * Checks the arm's time gate and the merging of pass and fold results without threads, a real
 * clock or files to route. The gate test passes its own times and spawn functions, so a task runs
 * at once or is held back until the test releases it. The second test feeds combine a table of
 * outcomes and compares each field of the row.
 */
#include "mail/notice_pass/notice_arm.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/testkit/test_env.h"

namespace jiv::notice_route::pass {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using steady = std::chrono::steady_clock;

TEST(NoticeArm, TheGateRunsEvery300SecondsAndNeverTwice) {
  NoticeArm arm(t::tree());
  int tasks = 0;
  // Runs the job inside maybe_tick, so the flag is already clear again when the call returns.
  const auto run_now = [](std::function<void()> job) { job(); };
  const ArmTask count = [&](const fs::path&, const fs::path&, const FoldTimer&) { ++tasks; };
  const auto t0 = steady::time_point(std::chrono::hours(1000));
  arm.maybe_tick(t::tree(), t0, run_now, count);
  // One second short of the period is refused; the next call, at exactly 300, is let through
  // because the gate compares with a strict less-than.
  arm.maybe_tick(t::tree(), t0 + std::chrono::seconds(299), run_now, count);
  EXPECT_EQ(tasks, 1);
  arm.maybe_tick(t::tree(), t0 + std::chrono::seconds(300), run_now, count);
  EXPECT_EQ(tasks, 2);

  // A running task holds later ticks and leaves the last run where it was.
  std::function<void()> held;
  // Keeps the job without running it, which stands for a task still at work.
  const auto hold = [&](std::function<void()> job) { held = std::move(job); };
  arm.maybe_tick(t::tree(), t0 + std::chrono::seconds(600), hold, count);
  ASSERT_TRUE(held);
  EXPECT_TRUE(arm.in_flight());
  arm.maybe_tick(t::tree(), t0 + std::chrono::seconds(1200), run_now, count);
  EXPECT_EQ(tasks, 2);
  held();
  EXPECT_FALSE(arm.in_flight());
  arm.maybe_tick(t::tree(), t0 + std::chrono::seconds(1201), run_now, count);
  // The held job made the third run and this tick the fourth. Had the refused tick at 1200 moved
  // the last run, 1201 would be only one second later and the gate would refuse it.
  EXPECT_EQ(tasks, 4) << "the first tick after the task ends starts the next";
}

TEST(NoticeArm, ThePassAndTheFoldMakeOneRow) {
  // In the last case the error is 14 characters of prefix and 200 of x, so the cut at 160 keeps
  // 146 of the x's.
  struct Case {
    const char* name;
    Result<PassOutcome, std::string> pass;
    std::pair<std::uint64_t, std::optional<std::string>> fold;
    std::uint64_t count;
    std::optional<std::string> skip;
    std::string detail;
  } cases[] = {
      {"nothing to route, a fold note", PassOutcome{"no unread reconcile results", "nothing_to_route", 0},
       {0, "no_fold_actions"}, 0, "nothing_to_route", "no unread reconcile results; fold: no_fold_actions"},
      {"no skip reason of the pass: the fold's note", PassOutcome{"undelivered: 1 warning(s) for a", std::nullopt, 0},
       {0, "world_unreadable"}, 0, "world_unreadable", "undelivered: 1 warning(s) for a; fold: world_unreadable"},
      {"one owner notified", PassOutcome{"", std::nullopt, 1}, {0, "no_fold_actions"}, 1, std::nullopt,
       "; fold: no_fold_actions"},
      {"the fold's mails count", PassOutcome{"no unread reconcile results", "nothing_to_route", 0}, {2, std::nullopt},
       2, std::nullopt, "no unread reconcile results"},
      {"an unreadable world", Result<PassOutcome, std::string>(Err("owner_ladder: " + std::string(200, 'x'))),
       {0, std::nullopt}, 0, "unreadable", "owner_ladder: " + std::string(146, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ArmTick got = combine(c.pass, c.fold);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.skip_reason, c.skip);
    EXPECT_EQ(got.detail, c.detail);
  }
}

}  // namespace
}  // namespace jiv::notice_route::pass
