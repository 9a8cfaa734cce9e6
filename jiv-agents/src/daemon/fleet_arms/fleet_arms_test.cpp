#include "daemon/fleet_arms/fleet_arms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(FleetArms, TheWorktreeSweepStepStartsEveryTickButNeverOverlapsItself) {
  const auto& table = fleet_arm_table();
  auto it = std::find_if(table.begin(), table.end(), [](const Arm& a) { return std::string(a.name) == "worktree_sweep"; });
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

// An arm that waits its first period (the liveness timer) starts a whole period
// after the arms are made, then a period after each start, never twice at once;
// ticks while it runs leave its last start where it was.
TEST(FleetArms, TheLivenessTimerRunsAMinuteAfterItsLastStart) {
  const auto& table = fleet_arm_table();
  auto it = std::find_if(table.begin(), table.end(), [](const Arm& a) { return std::string(a.name) == "liveness_sweep"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->period, std::chrono::seconds(60));
  EXPECT_TRUE(it->waits_first_period);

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
  arms.tick_at(t0 + milliseconds(125'000), ctx, spawn);
  EXPECT_EQ(started.size(), 1u) << "one pass at a time";
  started[0]();
  EXPECT_EQ(runs, 1);
  arms.tick_at(t0 + milliseconds(125'000), ctx, spawn);
  EXPECT_EQ(started.size(), 2u) << "the first tick after it ended, a minute after the last start";
  started[1]();
  arms.tick_at(t0 + milliseconds(184'900), ctx, spawn);
  EXPECT_EQ(started.size(), 2u);
  arms.tick_at(t0 + milliseconds(185'000), ctx, spawn);
  EXPECT_EQ(started.size(), 3u);
}

const Arm& line(const char* name) {
  const auto& table = fleet_arm_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const Arm& a) { return std::string(a.name) == name; });
  if (it == table.end()) throw std::runtime_error(std::string("no arm line ") + name);
  return *it;
}

// The periodic arms on a 5 s tick: each starts when its period has passed since
// its last start and it is not running; a run held across ticks suppresses the
// starts that fall inside it, and the first tick after it ends starts the next.
TEST(FleetArms, ThePeriodicArmsStartAtTheirPeriodsAndNeverOverlap) {
  struct Case {
    const char* name;
    int period_s;
    int hold_until_s;  // the first run ends at the first tick at or after this
    std::vector<int> want;  // the tick seconds that start a run, over 0..130 s
  } cases[] = {
      {"provider_cap", 120, 125, {0, 125}},
      {"slot_cutover", 120, 125, {0, 125}},
      {"worker_wake", 60, 0, {0, 60, 120}},
      {"lease_heartbeat", 60, 70, {0, 70, 130}},
      {"backlog_share", 5, 30, {0, 30, 35, 40}},
      {"watch_expiry", 60, 65, {0, 65, 125}},
      {"codex_watch", 60, 65, {0, 65, 125}},
      {"first_check", 60, 0, {0, 60, 120}},
      {"lead_wake", 300, 0, {0}},
      {"lead_eval", 600, 0, {0}},
      {"burn_watch", 900, 0, {0}},
      {"merge_close", 900, 0, {0}},
      {"arm_watch", 300, 0, {0}},
      // The steps that run on every idle tick: one run at a time all the same.
      {"scrape", 0, 10, {0, 10, 15, 20}},
      {"worktree_sweep", 0, 10, {0, 10, 15, 20}},
      {"machine_watch", 0, 10, {0, 10, 15, 20}},
      {"terminal_stop", 0, 10, {0, 10, 15, 20}},
      {"mail_arm", 0, 10, {0, 10, 15, 20}},
  };
  const fs::path home = t::tree() / "root/agents";
  auto ctx = std::make_shared<const Ctx>(
      Ctx{std::nullopt, paths::AgentsHome::at(home), Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}});
  for (const auto& c : cases) {
    const Arm& real = line(c.name);
    EXPECT_EQ(real.period, std::chrono::seconds(c.period_s)) << c.name;
    EXPECT_FALSE(real.waits_first_period) << c.name;
    Arm counted{c.name, real.period, [](const Ctx&) {}};
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    FleetArms arms(DaemonOptions{}, {counted}, t0);
    std::vector<std::function<void()>> pending;
    std::vector<int> starts;
    for (int s = 0; s <= 130; s += 5) {
      if (!pending.empty() && (starts.size() > 1 || s >= c.hold_until_s)) {
        for (auto& job : pending) job();
        pending.clear();
      }
      const auto before = pending.size();
      arms.tick_at(t0 + std::chrono::seconds(s), ctx,
                   [&](std::function<void()> job) { pending.push_back(std::move(job)); });
      if (pending.size() > before) starts.push_back(s);
      if (starts.size() > 4) break;
    }
    starts.resize(std::min<std::size_t>(starts.size(), c.want.size()));
    EXPECT_EQ(starts, c.want) << c.name;
  }
}

std::vector<int>* g_ran = nullptr;
template <int N>
void record(const Ctx&) {
  g_ran->push_back(N);
}
template <int... N>
std::vector<void (*)(const Ctx&)> recorders(std::integer_sequence<int, N...>) {
  return {&record<N>...};
}

// The tick's fixed order is the whole set's, with the arms and steps not
// landed yet skipped: every line of the table has its place in it, in that
// order. Each tick starts the due arms in that order.
TEST(FleetArms, TheTickStartsTheArmsInTheirFixedOrder) {
  const std::vector<std::string> whole = {
      "scrape",        "retirement",    "worktree_sweep", "machine_watch", "merge_close",
      "rundown",       "lead_eval",     "fleet_page",     "arm_watch",       "provider_cap",  "slot_cutover",
      "attention",     "burn_watch",    "watch_expiry",   "codex_watch",     "lead_wake",     "worker_wake",
      "notice_route",  "help_router",   "first_check",    "lease_heartbeat", "backlog_share", "mail_arm",
      "liveness_sweep", "tool_activity", "terminal_stop",  "stale",           "park",          "sandbox_ingest",
      "question_sweep",
  };
  ASSERT_EQ(whole.size(), 30u);
  std::vector<std::string> order;
  for (const auto& name : whole)
    if (std::any_of(fleet_arm_table().begin(), fleet_arm_table().end(),
                    [&](const Arm& a) { return a.name == name; }))
      order.push_back(name);
  ASSERT_EQ(order.size(), fleet_arm_table().size()) << "a line whose name is not a step of the tick";
  std::vector<Arm> recording;
  const auto bodies = recorders(std::make_integer_sequence<int, 30>());
  for (const auto& a : fleet_arm_table()) {
    ASSERT_LT(recording.size(), bodies.size());
    Arm r = a;
    r.run = bodies[recording.size()];
    recording.push_back(r);
  }
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FleetArms arms(DaemonOptions{}, recording, t0);
  const fs::path home = t::tree() / "root/agents";
  auto ctx = std::make_shared<const Ctx>(
      Ctx{std::nullopt, paths::AgentsHome::at(home), Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}});
  std::vector<int> ran;
  g_ran = &ran;
  auto names_at = [&](int s) {
    ran.clear();
    arms.tick_at(t0 + std::chrono::seconds(s), ctx, [](std::function<void()> job) { job(); });
    std::vector<std::string> out;
    for (int n : ran) out.push_back(recording[static_cast<std::size_t>(n)].name);
    return out;
  };
  std::vector<std::string> first = order;
  std::erase(first, std::string("retirement"));
  std::erase(first, std::string("liveness_sweep"));
  std::erase(first, std::string("tool_activity"));
  EXPECT_EQ(names_at(0), first) << "the first tick: every arm that does not wait its first period";
  EXPECT_EQ(names_at(5), (std::vector<std::string>{"scrape", "worktree_sweep", "machine_watch", "attention", "notice_route", "help_router",
                                                    "backlog_share", "mail_arm",
                                                    "tool_activity", "terminal_stop", "stale", "park",
                                                    "sandbox_ingest", "question_sweep"}));
  EXPECT_EQ(names_at(60), (std::vector<std::string>{"scrape", "worktree_sweep", "machine_watch", "attention", "watch_expiry",
                                                     "codex_watch",
                                                     "worker_wake", "notice_route", "help_router",
                                                     "first_check",
                                                     "lease_heartbeat", "backlog_share", "mail_arm",
                                                     "liveness_sweep", "tool_activity", "terminal_stop",
                                                     "stale", "park", "sandbox_ingest", "question_sweep"}));
  EXPECT_EQ(names_at(1800), order) << "at 1800 s every gate is open at once";
  g_ran = nullptr;
}

// The retirement line alone over a repository whose configuration sets the
// retire interval to 40 s. The pass runs the orphan reaps over the real process
// table; no process of a shared machine is this old, so the test ends nothing,
// and no mux of the machine is pruned: the prune's program is not there.
struct RetirementLine {
  static constexpr const char* kNoOrphanIsOldEnough = "orphan_reap_after_seconds = 1000000000000\n";
  const fs::path root = t::tree() / "repo";
  t::EnvScope env{{{"JIV_AGENTS_RETIRE_INTERVAL_SECS", std::nullopt},
                   {"JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "1000000000000"},
                   {"JIV_BIN", (root / "no-jiv").string()},
                   {"JIV_CLAIMS_ROOT", (root / "claims").string()}}};
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<FleetArms> arms;
  std::shared_ptr<const Ctx> ctx;

  RetirementLine() {
    configure(40);
    std::vector<Arm> only;
    for (auto& a : fleet_arms_for(gc::seed_retire_interval_cell(root)))
      if (std::string(a.name) == "retirement") only.push_back(a);
    EXPECT_EQ(only.size(), 1u);
    arms = std::make_unique<FleetArms>(DaemonOptions{}, only, t0);
    DaemonOptions options;
    options.workdir = root;
    ctx = std::make_shared<const Ctx>(Ctx{std::nullopt, paths::AgentsHome::at(root / "agents"),
                                          Emitter{root / "events.jsonl", "daemon"}, options, std::nullopt, {}, {}});
  }
  void configure(int interval_s) const {
    t::write_file(root / ".jiv" / "config.toml",
                  "[agents]\nretire_interval_s = " + std::to_string(interval_s) + "\n" + kNoOrphanIsOldEnough);
  }
  void tick(int s, const std::function<void(std::function<void()>)>& spawn) const {
    arms->tick_at(t0 + std::chrono::seconds(s), ctx, spawn);
  }
};

// The retirement step's period is the cell's, read on every tick: it first
// runs one interval after the arms are made, and each run stores the interval
// of the configuration for the next.
TEST(FleetArms, TheRetirementStepRunsEveryRetireIntervalOfItsCell) {
  RetirementLine line;
  std::vector<int> starts;
  for (int s = 0; s <= 200; s += 5) {
    if (s == 50) line.configure(60);
    line.tick(s, [&](std::function<void()> job) {
      starts.push_back(s);
      job();
    });
  }
  // 40 s from the seed; the run at 40 read 40 again, the one at 80 read 60.
  EXPECT_EQ(starts, (std::vector<int>{40, 80, 140, 200}));
}

// A pass still going when the interval passes again starts no second one; the
// next starts on the first tick after it ends.
TEST(FleetArms, TheRetirementStepNeverOverlapsItself) {
  RetirementLine line;
  std::vector<std::pair<int, std::function<void()>>> started;
  auto tick = [&](int s) { line.tick(s, [&](std::function<void()> job) { started.emplace_back(s, job); }); };
  tick(40);
  ASSERT_EQ(started.size(), 1u);
  for (int s : {45, 80, 120}) tick(s);
  EXPECT_EQ(started.size(), 1u) << "the pass started at 40 is still going";
  started[0].second();
  tick(125);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].first, 125);
  started[1].second();
  const std::string text = event_store::journal_text(line.root / "agents" / "events.jsonl", {"control_plane_tick"});
  EXPECT_NE(text.find(R"("arm":"retire","scheduler":"daemon","acted":0,"interval_s":40,)"), std::string::npos) << text;
}

// A body that throws still clears its running flag, so the arm runs again.
TEST(FleetArms, ARunThatThrowsLeavesTheArmFreeToRunAgain) {
  for (const char* name : {"provider_cap", "slot_cutover", "worker_wake", "mail_arm", "lease_heartbeat", "backlog_share", "watch_expiry", "codex_watch", "first_check", "lead_wake", "lead_eval", "burn_watch", "merge_close", "arm_watch", "stale", "park"}) {
    Arm throwing{name, line(name).period, [](const Ctx&) { throw std::runtime_error("boom"); }};
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    FleetArms arms(DaemonOptions{}, {throwing}, t0);
    const fs::path home = t::tree() / "root/agents";
    auto ctx = std::make_shared<const Ctx>(
        Ctx{std::nullopt, paths::AgentsHome::at(home), Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}});
    std::vector<std::function<void()>> started;
    auto spawn = [&](std::function<void()> job) { started.push_back(std::move(job)); };
    arms.tick_at(t0, ctx, spawn);
    ASSERT_EQ(started.size(), 1u) << name;
    EXPECT_THROW(started[0](), std::runtime_error);
    arms.tick_at(t0 + line(name).period, ctx, spawn);
    EXPECT_EQ(started.size(), 2u) << name << ": the flag was cleared on the way out";
  }
}

// The worker wake line's own body over a quiet home: the real pass, woken
// nobody, journaled as the arm's row.
TEST(FleetArms, TheWorkerWakeLineRunsThePassAndJournalsIt) {
  const fs::path home = t::tree() / "root/agents";
  fs::create_directories(home);
  t::EnvScope env({{"JIV_AGENTS_HOME", home.string()}, {"JIV_BIN", (t::tree() / "no-jiv").string()}});
  auto ctx = std::make_shared<const Ctx>(
      Ctx{std::nullopt, paths::AgentsHome::at(home), Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}});
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FleetArms arms(DaemonOptions{}, {line("worker_wake")}, t0);
  int runs = 0;
  for (int s = 0; s <= 55; s += 5)
    arms.tick_at(t0 + std::chrono::seconds(s), ctx, [&](std::function<void()> job) {
      ++runs;
      job();
    });
  EXPECT_EQ(runs, 1);
  const std::string text = event_store::journal_text(home / "events.jsonl", {"control_plane_tick"});
  EXPECT_NE(text.find(R"("data":{"arm":"worker_wake","scheduler":"daemon","acted":0,"interval_s":60,"skip_reason":null,"detail":null})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace jiv::daemon
