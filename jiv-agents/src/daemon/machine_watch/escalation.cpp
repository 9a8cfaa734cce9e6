/*
 * Turns one machine sample into a verdict with a memory of earlier ticks, and carries out the
 * response when the machine is overloaded. The verdict step starts from what decide says about the
 * sample alone, then uses the timers and counters in MachineWatchState to raise, debounce or reset
 * it. It calls the runaway action before the notice action, and both share the TickContext, where
 * runaway_response leaves its notes, hold text and errors. That response either asks the user
 * about outside load, or sweeps, demotes and then places a hold, with the brake written when no
 * new hold was placed.
 */
#include "daemon/machine_watch/escalation.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "daemon/machine_watch/ask.h"
#include "daemon/machine_watch/internal/ask_common.h"
#include "fleet/capacity/machine_watch.h"
#include "fleet/orphan_reap/orphan_reap.h"
#include "fleet/test_hold/test_hold.h"
#include "os/atomic_file/atomic_file.h"
#include "session/session_cost/roots.h"
#include "spawn/gate/axes.h"

namespace jiv::machine_watch::arm {

using json_text::Json;
using namespace std::chrono_literals;

namespace {

// Counted from the time of each write, so a runaway that lasts moves the end of the brake forward
// with every rewrite.
constexpr std::uint64_t kBrakeSecs = 1800;
constexpr std::uint64_t kHoldSecs = 1800;

// Whole seconds, rounded down. A negative duration becomes 0 before the cast, since as an unsigned
// number -1 would turn into an enormous span.
std::uint64_t secs_of(Instant::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string brake_text(const machine_sample::probe::MachineSample& sample, const std::string& reason,
                       std::uint64_t now_epoch, const std::optional<std::pair<double, double>>& fleet_split) {
  Json j = Json::object();
  // A now_epoch of 0 gives an until_epoch of 0, not 1800.
  j["until_epoch"] = now_epoch == 0 ? 0 : now_epoch + kBrakeSecs;
  j["reason"] = reason;
  // Takes the first entry of top_names. A missing, non-array or empty list gives null, so the key
  // is present either way.
  j["group"] = sample.top_names && sample.top_names->is_array() && !sample.top_names->empty()
                   ? (*sample.top_names)[0]
                   : Json(nullptr);
  j["processes"] = sample.processes ? Json(*sample.processes) : Json(nullptr);
  // JSON has no form for infinity or NaN, so a non-finite value is written as null.
  j["swap_used_gb"] =
      sample.swap_used_gb && std::isfinite(*sample.swap_used_gb) ? Json(*sample.swap_used_gb) : Json(nullptr);
  // Unlike the fields above, these two keys are left out entirely when there is no split.
  if (fleet_split) {
    j["fleet_cores"] = fleet_split->first;
    j["machine_cores"] = fleet_split->second;
  }
  return json_text::compact_dumps(j, false);
}

void write_brake(const machine_sample::probe::MachineSample& sample, const std::string& reason, TickContext& ctx) {
  const auto path = machine_watch::brake_path();
  // Spawn admissions read this while it is rewritten: a torn record would admit a spawn.
  auto w = atomic_file::write_file_atomic(path, brake_text(sample, reason, machine_load::ask::internal::epoch_now(), ctx.fleet_split), 0600);
  // A failed write does not stop the tick: it is printed and kept in the context.
  if (!w) {
    std::fprintf(stderr, "jiv-agents-daemon: machine runaway brake write failed error=%s\n", w.error().text.c_str());
    ctx.brake_error = path.string() + ": " + w.error().text;
  }
}

void runaway_response(const machine_sample::probe::MachineSample& sample, const std::string& message,
                      TickContext& ctx) {
  // This branch returns on every path, so when the agents are a minority of the load nothing is
  // swept or demoted, and neither hold nor brake is placed.
  if (ctx.fleet_minority) {
    const auto roots = session_cost::session_roots(ctx.home, sample.rows);
    const auto owned = session_cost::owned_pids(sample.rows, roots);
    std::vector<machine_load::ask::StoredGroup> groups;
    for (const auto& g : machine_load::ask::outside_groups(sample.rows, owned))
      groups.push_back(machine_load::ask::stored(g));
    std::string names;
    // Names at most the first two groups, as in "a, b" for three. It has to run before the groups
    // are moved into the question below.
    for (std::size_t i = 0; i < groups.size() && i < 2; ++i) names += (i ? ", " : "") + groups[i].name;
    // The note is set only if a question was filed; otherwise the tick stays silent about outside
    // load.
    if (machine_load::ask::file_outside_question(ctx.home, ctx.cwd, std::move(groups)))
      ctx.action_note = "; outside load: " + names + "; asked the user before acting";
    return;
  }
  // A sweep supplied through the context replaces the real one, which lets tests avoid reaping
  // processes on the host.
  const std::size_t reaped =
      ctx.sweep_orphans ? ctx.sweep_orphans(ctx.cwd)
                        : orphan_reap::reap_sweep_once(true, orphan_reap::min_elapsed_secs(ctx.cwd)).size();
  if (reaped > 0) ctx.action_note = fmt::format("; reaped {} orphan test binaries", reaped);
  std::vector<std::string> notes;
  for (const auto& row : spawn_gate::live_rows(ctx.home.path() / "registry.json", notes))
    if (row.pid) spawn_gate::qos_demote_pid(ctx.cwd, *row.pid);
  // Three outcomes. An error is printed and falls through to the brake. An empty result means no
  // new hold was placed, as when one is already in force, and also falls through. A text means the
  // hold was placed just now, so the brake is left for a later runaway tick.
  auto hold = test_hold::hold_for_runaway(ctx.home, message, kHoldSecs);
  if (!hold) {
    std::fprintf(stderr, "jiv-agents-daemon: tests-first hold failed error=%s\n", hold.error().c_str());
  } else if (*hold) {
    ctx.hold_text = **hold;
    ctx.hold_placed = true;
    return;
  }
  write_brake(sample, message, ctx);
}

WatchOutcome tick_machine_watch_with_thresholds(MachineWatchState& st,
                                                const machine_sample::probe::MachineSample& sample, Instant now,
                                                TickContext& ctx, const WatchThresholds& th,
                                                const NoticeAction& notice, const RunawayAction& runaway) {
  // After a gap of 600 seconds or more the old timers say nothing about the time between, so the
  // episode starts over. The process history and last_notice survive the gap.
  if (st.last_tick && now - *st.last_tick >= 600s) {
    st.load_since.reset();
    st.hot_since.reset();
    st.hot_ticks = 0;
    st.escalated = false;
  }
  st.last_tick = now;
  // Computed before the current count joins the history, so a sample is not compared with itself.
  const auto baseline = process_baseline(st.history, now);
  if (sample.processes) {
    st.history.emplace_back(now, *sample.processes);
    // Drops entries more than an hour old, then the oldest ones beyond 12. Both happen only when
    // the sample has a process count.
    std::erase_if(st.history, [&](const auto& e) { return e.first < now - 3600s; });
    while (st.history.size() > 12) st.history.erase(st.history.begin());
  }
  const double busy_band = sample.busy_band.value_or(0.9);
  const double load_band = sample.load_band_per_core.value_or(kLoadBandPerCore);
  auto [verdict, message] = decide(sample, baseline, busy_band, load_band);

  bool escalation = false;
  bool runaway_now = false;
  // Needs both a busy CPU and a long queue, each strictly over its limit. With a threshold of 4, a
  // load of 40 on 8 cores is 5 per core and counts, while 32 is exactly 4 and does not. The check
  // for cores above 0 guards the division.
  const bool load_high = sample.busy_fraction && *sample.busy_fraction > busy_band && sample.load_1m &&
                         sample.cores && *sample.cores > 0 && *sample.load_1m / *sample.cores > th.runaway_load_per_core;
  if (load_high) {
    if (!st.load_since) st.load_since = now;
    const auto elapsed = secs_of(now - *st.load_since);
    const std::string load = num(*sample.load_1m / *sample.cores);
    // While the load is high, this branch replaces whatever decide returned. Even a runaway
    // verdict from decide becomes hot until the hold time is reached, and the limit itself already
    // counts as reached.
    if (now - *st.load_since >= th.runaway_hold) {
      verdict = "runaway";
      message = fmt::format(
          "Machine overloaded: {} of {} cores busy (CPU {}, brake needs over {:.0f}%), about {} jobs per core waiting "
          "(fine is under {}) for {}",
          busy_cores_text(sample.busy_fraction, sample.cores), cores_text(sample.cores),
          busy_text(sample.busy_fraction), busy_band * 100, load, num(th.runaway_load_per_core), span(elapsed));
      // If the load drops later while the CPU stays busy, the heat timer starts from that tick
      // instead of from before the runaway.
      st.hot_since.reset();
      escalation = true;
      runaway_now = true;
    } else {
      verdict = "hot";
      message = fmt::format(
          "Machine busy: {} of {} cores busy (CPU {}), about {} jobs per core waiting (fine is under {}) for {}; tests "
          "pause at {}",
          busy_cores_text(sample.busy_fraction, sample.cores), cores_text(sample.cores),
          busy_text(sample.busy_fraction), load, num(th.runaway_load_per_core), span(elapsed),
          span(secs_of(th.runaway_hold)));
    }
  } else {
    st.load_since.reset();
  }

  // On this path hot_since is kept when heat turns into a runaway, so following hot ticks are
  // runaways too until the heat breaks.
  if (!runaway_now && verdict == "hot") {
    if (!st.hot_since) st.hot_since = now;
    const auto elapsed = now - *st.hot_since;
    if (elapsed >= th.hot_escalation) {
      verdict = "runaway";
      message = "Machine overloaded: busy for " + span(secs_of(elapsed)) + " and nothing has cooled it down";
      escalation = true;
      runaway_now = true;
    } else {
      st.escalated = false;
      // Stops at the maximum, because wrapping to 0 would start the debounce again.
      if (st.hot_ticks < UINT32_MAX) ++st.hot_ticks;
      if (st.hot_ticks >= 2) return notice(st, sample, message, now, "Machine busy", "hot", ctx);
      return WatchOutcome{cut_chars(fmt::format("{}/{} hot: {}", st.hot_ticks, 2, message)), "hot",
                          std::string("debouncing"), 0};
    }
  }

  // A runaway verdict that came straight from decide passes through this block to the response
  // below, with escalated cleared.
  if (!runaway_now) {
    st.hot_since.reset();
    st.escalated = false;
    if (verdict == "mux") {
      st.hot_ticks = 0;
      return notice(st, sample, message, now, "Machine busy", "mux", ctx);
    }
    if (verdict == "calm") {
      st.hot_ticks = 0;
      return WatchOutcome{cut_chars(message), "calm", std::string("calm"), 0};
    }
    // hot_ticks is left alone here, so one unreadable sample between two hot ones does not restart
    // the debounce. The heat timer has been cleared, though.
    if (verdict != "runaway")
      return WatchOutcome{cut_chars(message), verdict, std::string("machine_unreadable"), 0};
  }

  st.hot_ticks = 0;
  // Forgetting the last notice lets the first notice of an escalation through the throttle.
  // escalated is set further down only when the notice was sent, so an unsent one gets the same
  // treatment on the next tick.
  if (escalation && !st.escalated) st.last_notice.reset();
  // Runs before the notice, so that what it puts into the context is already there when the notice
  // action receives it.
  runaway(sample, message, ctx);
  auto out = notice(st, sample, message, now, "Machine overloaded", "runaway", ctx);
  if (escalation && out.acted == 1) st.escalated = true;
  return out;
}

}  // namespace jiv::machine_watch::arm
