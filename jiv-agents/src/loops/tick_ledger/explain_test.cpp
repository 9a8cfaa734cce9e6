/*
 * Checks the causes and finished lines that `explain_inner` gives to arms. Each test builds rows
 * with chosen ages, folds them with `arms_from_rows` at the fixed `kNow`, then explains them with
 * a hand-made daemon state and an optional watcher trace. The statuses are changed in place, so a
 * test that needs another daemon state or trace folds its rows again. Causes, flags and line text
 * are checked together, because the state word depends on flags that the explanation may have
 * corrected.
 */
#include "loops/tick_ledger/explain.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"

namespace jiv::tick_ledger {
namespace explain_test {
namespace {

using OJson = nlohmann::ordered_json;
using K = loops_pause::DispatchPause::Kind;

constexpr std::uint64_t kNow = 1735725600 + 600;  // 2025-01-01T10:10:00Z

// The age counts back from `kNow`, so a larger number is an older tick. No scheduler is put in the
// row unless `extra` carries one.
OJson tick_row(std::string_view arm, std::uint64_t age, OJson extra = OJson::object()) {
  OJson data = {{"arm", arm}, {"acted", 1}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return {{"ts", time_text::rfc3339_like_from_secs(kNow - age)}, {"type", "control_plane_tick"}, {"data", data}};
}

// Every daemon arm ticked `age` ago through the daemon, with exceptions.
std::vector<OJson> daemon_rows(std::uint64_t age, const std::map<std::string, std::uint64_t>& ages = {}) {
  std::vector<OJson> rows;
  for (const auto& spec : KNOWN_ARMS) {
    // Arms of other schedulers get no row and so stay unobserved, which keeps them out of the way
    // of the daemon's group.
    if (spec.scheduler != "daemon") continue;
    auto it = ages.find(std::string(spec.arm));
    rows.push_back(tick_row(spec.arm, it == ages.end() ? age : it->second, {{"scheduler", "daemon"}}));
  }
  return rows;
}

// Gives back a copy, or a default status after a recorded failure, so a mistyped arm name shows up
// as a failure and does not stop the test.
ArmStatus named(const std::vector<ArmStatus>& all, const std::string& arm) {
  for (const auto& s : all)
    if (s.arm == arm) return s;
  ADD_FAILURE() << "no status for " << arm;
  return {};
}

// The state word begins after the 16-character name column and its space. This holds for arm names
// of up to 16 characters, since a longer name pushes the word to the right.
std::string word_of(const ArmStatus& s) { return s.line.substr(17, s.line.find(' ', 17) - 17); }

TEST(ArmExplain, ASchedulerIsDownOnlyWhenNoneOfItsArmsIsFresh) {
  // At 1000 seconds `merge_close` has outlived its own interval but not two of them, so it is not
  // stale yet and still does not count as fresh. With the other daemon arms at 2500, nothing is
  // left to keep the scheduler up.
  auto all = arms_from_rows(daemon_rows(2500, {{"merge_close", 1000}}), kNow);
  // Checked first, since the arm must look healthy here for the later `stale` to prove a demotion.
  ASSERT_FALSE(named(all, "merge_close").stale);
  explain_inner(all, DaemonLiveness::not_read(), std::nullopt);
  for (const char* demoted : {"merge_close", "fleet_page"}) {
    EXPECT_TRUE(named(all, demoted).stale) << demoted;
    EXPECT_EQ(named(all, demoted).cause, "scheduler_down") << demoted;
  }
  // These were stale before the scheduler was judged, so they were not demoted and keep the weaker
  // cause, even though the scheduler is down.
  for (const char* own : {"worker_wake", "reap", "lead_eval", "attention"})
    EXPECT_EQ(named(all, own).cause, "unexplained") << own << ": stale by its own interval";
  EXPECT_EQ(named(all, "merge_close").line.substr(named(all, "merge_close").line.find(" cause=")),
            " cause=scheduler_down (every arm on this scheduler is silent; the job is not running, the arm is fine)");

  // The same rows with one arm 200 seconds younger. That single fresh arm is enough to keep the
  // scheduler up, so `fleet_page` is not demoted either, although its own age has not changed.
  auto near = arms_from_rows(daemon_rows(2500, {{"merge_close", 800}}), kNow);
  explain_inner(near, DaemonLiveness::not_read(), std::nullopt);
  EXPECT_FALSE(named(near, "merge_close").stale) << "an arm inside its own interval keeps the scheduler up";
  EXPECT_FALSE(named(near, "merge_close").cause);
  EXPECT_FALSE(named(near, "fleet_page").stale);
  EXPECT_EQ(named(near, "reap").cause, "unexplained");
  // Arms that are healthy or were never seen must also leave with a line, not just those that were
  // given a cause.
  for (const auto& s : near) EXPECT_FALSE(s.line.empty()) << s.arm;
}

TEST(ArmExplain, TheDaemonsLivenessExplainsItsStaleArms) {
  struct Case {
    const char* name;
    DaemonLiveness daemon;
    std::string cause;
    bool stale;
    std::string word;
  } cases[] = {
      {"down", DaemonLiveness::down(), "daemon_down", true, "STALE"},
      {"up long, current", DaemonLiveness::up(500, false), "unexplained", true, "STALE"},
      {"up long, drifted", DaemonLiveness::up(500, true), "stale_daemon", true, "STALE"},
      {"young", DaemonLiveness::up(100, true), "daemon_young", false, "pending"},
      {"not read", DaemonLiveness::not_read(), "unexplained", true, "STALE"},
  };
  for (const auto& c : cases) {
    // An interval of 60 makes this arm stale after 120 seconds, so 200 is past the limit. The same
    // 120 separates the uptimes: 100 is still young and 500 is not. The young case is also
    // drifted, which shows that youth is tested first.
    auto all = arms_from_rows({tick_row("worker_wake", 200, {{"scheduler", "daemon"}})}, kNow);
    explain_inner(all, c.daemon, std::nullopt);
    const auto s = named(all, "worker_wake");
    EXPECT_EQ(s.cause, c.cause) << c.name;
    EXPECT_EQ(s.stale, c.stale) << c.name;
    EXPECT_EQ(word_of(s), c.word) << c.name << ": " << s.line;
  }
  // Repeated outside the table to check the detail text, which carries the measured uptime instead
  // of the fixed advice.
  auto all = arms_from_rows({tick_row("worker_wake", 200, {{"scheduler", "daemon"}})}, kNow);
  explain_inner(all, DaemonLiveness::up(100, false), std::nullopt);
  EXPECT_NE(named(all, "worker_wake").line.find(" cause=daemon_young (daemon up 100s, first window not elapsed)"),
            std::string::npos);
}

TEST(ArmExplain, APauseExplainsOnlyWhatNothingElseDoes) {
  struct Case {
    const char* name;
    loops_pause::DispatchPause pause;
    std::string cause;
    bool stale;
    std::string detail;
  } cases[] = {
      {"loops paused", {K::LoopsPaused, "paused", "loops paused by ops", "", {}, 0, ""}, "loops_paused", false,
       "loops paused by ops; held on purpose; wait for the breaker to clear"},
      {"fleet stop", {K::FleetStop, "", "", "drill", {"spawns"}, 3, ""}, "fleet_stop", false,
       "fleet incident stopped at generation 3: drill; held on purpose; wait for the breaker to clear"},
      {"unavailable", {K::FleetStopUnavailable, "", "", "", {}, 0, "boom"}, "fleet_stop_unavailable", true,
       "fleet incident state unreadable: boom"},
  };
  for (const auto& c : cases) {
    // `reap` is stale with no better explanation, so a pause may claim it. `retire` gives its own
    // reason, "disabled", which must survive the same pause.
    auto all = arms_from_rows({tick_row("reap", 500, {{"scheduler", "daemon"}}),
                               tick_row("retire", 5000, {{"scheduler", "daemon"}, {"skip_reason", "disabled"}})},
                              kNow);
    TickTrace trace;
    // The trace has no stamps and no cut list, so the pause is the only part of it that can affect
    // the result.
    trace.dispatch_pause = c.pause;
    explain_inner(all, DaemonLiveness::not_read(), trace);
    const auto reap = named(all, "reap");
    EXPECT_EQ(reap.cause, c.cause) << c.name;
    EXPECT_EQ(reap.stale, c.stale) << c.name;
    // A real pause clears `stale`, which lets the word become "PAUSED". When the fleet state
    // cannot be read the arm stays stale, and only the cause and its detail change.
    EXPECT_EQ(word_of(reap), c.stale ? "STALE" : "PAUSED") << c.name;
    EXPECT_EQ(reap.line.substr(reap.line.find(" cause=")), " cause=" + c.cause + " (" + c.detail + ")") << c.name;
    EXPECT_EQ(named(all, "retire").cause, "configured_off") << c.name << ": a switch is not replaced by the pause";
  }
}

TEST(ArmExplain, TheMergeArmFailsLiveWhenTheWatchersTickEndedFailingInItsPhase) {
  // pr_watch_merge last ticked at 10:00:00, the watcher's tick ended at 10:05:00.
  auto build = [](const char* outcome, std::optional<std::vector<std::string>> cut, bool with_trace) {
    auto all = arms_from_rows({tick_row("pr_watch_merge", 600, {{"scheduler", "launchd:local.jiv.pr-watcher"}})}, kNow);
    std::optional<TickTrace> trace;
    if (with_trace) {
      trace.emplace();
      // Five minutes after the merge arm's own tick, which is what allows the watcher's outcome to
      // override an arm that looks healthy.
      trace->end_stamp = kNow - 300;
      trace->end_outcome = outcome;
      // The phase stays "sweep" in each case, so the results differ by outcome, cut list and
      // presence of the trace alone.
      trace->end_phase = "sweep";
      trace->cut_phases = std::move(cut);
    }
    explain_inner(all, DaemonLiveness::not_read(), trace);
    return named(all, "pr_watch_merge");
  };
  auto m = build("timeout", std::vector<std::string>{"merge"}, true);
  EXPECT_TRUE(m.failing);
  EXPECT_FALSE(m.stale);
  EXPECT_EQ(m.cause, "tick_timeout");
  // Counted from the merge arm's own last tick, 600 seconds ago, and not from the end of the
  // watcher's tick 300 seconds ago.
  EXPECT_EQ(m.failing_for_s, 600u);
  EXPECT_EQ(word_of(m), "FAIL");
  const std::string suffix = " cause=tick_timeout (ended timeout with phase merge cut; run jiv do pr watch status)";
  EXPECT_EQ(m.line.substr(m.line.size() - suffix.size()), suffix) << m.line;

  // Without a cut list the override still applies, even though the phase named is "sweep"; the
  // message then names that phase and does not claim that merge was cut.
  auto uncut = build("timeout", std::nullopt, true);
  EXPECT_NE(uncut.line.find("(the tick containing this phase ended timeout in phase sweep; run jiv do pr watch status)"),
            std::string::npos)
      << uncut.line;
  EXPECT_FALSE(build("merged", std::vector<std::string>{"merge"}, true).failing) << "merged is no failure";
  // A list that is present and lacks "merge" shows that the merge phase was not lost, so the
  // failing outcome is not held against this arm.
  EXPECT_FALSE(build("timeout", std::vector<std::string>{"sweep"}, true).failing) << "another phase was cut";
  auto none = build("timeout", std::vector<std::string>{"merge"}, false);
  EXPECT_FALSE(none.failing) << "no trace, no override";
  EXPECT_EQ(word_of(none), "ok");
}

TEST(ArmExplain, PrWatcherArmsReadTheWatchersOwnTicks) {
  const OJson via = {{"scheduler", "launchd:local.jiv.pr-watcher"}};
  // A stale sweep while the merge arm is fresh and failing, no cut in the trace.
  auto all = arms_from_rows({tick_row("pr_watch_merge", 100, {{"scheduler", via["scheduler"]}, {"skip_reason", "error"}}),
                             tick_row("pr_watch_sweep", 5000, via)},
                            kNow);
  // An empty trace has no cut list, so the verdict for the sweep arm rests on the merge arm: it
  // ticked 100 seconds ago with "error", which makes it failing but not stale.
  explain_inner(all, DaemonLiveness::not_read(), TickTrace{});
  EXPECT_EQ(named(all, "pr_watch_sweep").cause, "tick_timeout");

  // With the merge arm stale too, the watcher's ticks decide.
  struct Case {
    const char* name;
    std::optional<TickTrace> trace;
    std::string cause, detail;
  };
  // An attempt with no end: it is newer than the arms' ticks 5000 seconds ago, and with no phase
  // or outcome to name, the text falls back to the attempt's age.
  TickTrace started;
  started.attempt_stamp = kNow - 60;
  started.attempt_age_s = 60;
  // The end 4000 seconds ago is also later than the arms' ticks, and since phase and outcome are
  // both known they are named in place of the attempt's age.
  TickTrace unfinished = started;
  unfinished.end_stamp = kNow - 4000;
  unfinished.end_phase = "merge";
  unfinished.end_outcome = "timeout";
  // This end lies before the arms' last ticks, 9000 against 5000 seconds ago, so it cannot explain
  // the silence and the text is the same as with no stamps.
  TickTrace older;
  older.end_stamp = kNow - 9000;
  // Has no stamps either, yet gets its own cause, because the foreign registration is tested
  // before the stamps.
  TickTrace foreign;
  foreign.foreign_plist_path = "/opt/x.plist";
  const Case cases[] = {
      {"no trace", std::nullopt, "tick_overdue", "no tick stamp inside 2x interval; run jiv do pr watch status"},
      {"no stamps", TickTrace{}, "tick_overdue", "no tick stamp inside 2x interval; run jiv do pr watch status"},
      {"started", started, "tick_overdue",
       "a tick started 60s ago and left no completion record; run jiv do pr watch status"},
      {"unfinished", unfinished, "tick_overdue",
       "the tick started and did not complete (phase merge, outcome timeout); run jiv do pr watch status"},
      {"older than the arm", older, "tick_overdue", "no tick stamp inside 2x interval; run jiv do pr watch status"},
      {"foreign plist", foreign, "launchd_foreign_plist",
       "local.jiv.pr-watcher is registered from /opt/x.plist, not the installer's LaunchAgents path; run jiv do pr "
       "watch refresh"},
  };
  for (const auto& c : cases) {
    auto arms = arms_from_rows({tick_row("pr_watch_merge", 5000, via), tick_row("pr_watch_sweep", 5000, via)}, kNow);
    explain_inner(arms, DaemonLiveness::not_read(), c.trace);
    // Both arms must get the same cause and detail: once the merge arm is stale, the verdict
    // covers the watcher and not one arm.
    for (const char* arm : {"pr_watch_merge", "pr_watch_sweep"}) {
      const auto s = named(arms, arm);
      EXPECT_EQ(s.cause, c.cause) << c.name << " " << arm;
      EXPECT_EQ(s.line.substr(s.line.find(" cause=")), " cause=" + c.cause + " (" + c.detail + ")") << c.name;
    }
  }
}

TEST(ArmExplain, AnArmWithoutACadenceIsNeverDemoted) {
  // The same ages that bring the daemon's scheduler down in the first test, so demotion is in
  // force when `stop_hook` is judged.
  auto rows = daemon_rows(2500, {{"merge_close", 1000}});
  rows.push_back(tick_row("stop_hook", 100'000, {{"scheduler", "daemon"}}));
  auto all = arms_from_rows(rows, kNow);
  explain_inner(all, DaemonLiveness::not_read(), std::nullopt);
  const auto hook = named(all, "stop_hook");
  EXPECT_FALSE(hook.stale);
  EXPECT_FALSE(hook.cause);
  // Equal to the bare row, so no cause text was added to it.
  EXPECT_EQ(hook.line, render_row(hook));
}

}  // namespace
}  // namespace explain_test
}  // namespace jiv::tick_ledger
