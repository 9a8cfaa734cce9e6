/*
 * Turns folded arm statuses into explained ones, in place, by steps that depend on their order.
 * First a merge arm that looks healthy may be marked failing from the watcher's own tick; then the
 * fresh-looking arms of a silent scheduler are marked stale. The merge arm's state is then saved,
 * and a last loop picks a cause for each stale arm, lets a pause replace the weaker causes and
 * renders the line. Flags set in one step steer the next, and `render_row` reads flags and cause,
 * so rendering comes last.
 */
#include "loops/tick_ledger/explain.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/time_text/time_text.h"
#include "loops/tick_ledger/arm_advice.h"

namespace jiv::tick_ledger {

namespace {

constexpr std::string_view kWatcher = "launchd:local.jiv.pr-watcher";
constexpr std::string_view kHeld = "; held on purpose; wait for the breaker to clear";

// The pointer refers into the vector and lasts while the vector does not grow; the callers here
// change elements but never add any. Null when the arm is not in the list.
ArmStatus* find_arm(std::vector<ArmStatus>& statuses, std::string_view arm) {
  for (auto& s : statuses)
    if (s.arm == arm) return &s;
  return nullptr;
}

// An absent stamp stays absent instead of becoming 0, which would compare as older than any real
// tick.
std::optional<std::uint64_t> stamp_of(const std::optional<std::string>& ts) {
  return ts ? time_text::parse_rfc3339_unix(*ts) : std::nullopt;
}

bool scheduler_is(const ArmStatus& s, std::string_view name) { return s.scheduler && *s.scheduler == name; }

std::string advice_text(std::string_view cause, const ArmStatus& s) {
  return std::string(arm_advice::entry(cause, s.scheduler).text);
}

// Step 2: the schedulers all of whose arms have gone quiet together.
std::set<std::string> down_schedulers(const std::vector<ArmStatus>& statuses) {
  std::map<std::string, std::vector<const ArmStatus*>> groups;
  // Arms without a cadence are left out, since their silence says nothing about the scheduler.
  for (const auto& s : statuses)
    if (s.interval_s != 0 && s.scheduler) groups[*s.scheduler].push_back(&s);
  std::set<std::string> down;
  for (const auto& [name, arms] : groups) {
    // With a single arm there is no telling a dead scheduler from a dead arm.
    if (arms.size() < 2) continue;
    // A scheduler whose arms have never been observed is not called down; there was no activity
    // that could have stopped.
    if (std::none_of(arms.begin(), arms.end(),
                     [](const ArmStatus* s) { return s->producer_evidence == ProducerEvidence::observed; }))
      continue;
    std::uint64_t smallest = UINT64_MAX;
    for (const auto* s : arms) smallest = std::min(smallest, s->interval_s);
    // One fresh arm keeps the whole scheduler up. With intervals of 60 and 900, an age of 800 on
    // the slower arm is fresh; 1000 is not, being over both 900 and 2 x 60, although that arm is
    // not yet stale by its own limit of 1800.
    const bool any_fresh = std::any_of(arms.begin(), arms.end(), [&](const ArmStatus* s) {
      return s->age_s && (*s->age_s <= s->interval_s || *s->age_s <= 2 * smallest);
    });
    if (!any_fresh) down.insert(name);
  }
  return down;
}

}  // namespace

void explain_inner(std::vector<ArmStatus>& statuses, const DaemonLiveness& daemon,
                   const std::optional<TickTrace>& trace) {
  // Step 1: a merge arm that looks fresh while the watcher's newest tick ended failing in its phase.
  std::optional<std::string> merge_message;
  if (ArmStatus* m = find_arm(statuses, "pr_watch_merge"); m && trace && !m->stale && !m->failing) {
    const auto last = stamp_of(m->last_ts);
    // Without a cut list it is unknown which phases were lost, so the merge phase counts as cut. A
    // list that is present decides, and an empty one rules the override out.
    const bool merge_cut = !trace->cut_phases || std::find(trace->cut_phases->begin(), trace->cut_phases->end(),
                                                           "merge") != trace->cut_phases->end();
    // The watcher's tick must have ended strictly after the merge arm's last tick; otherwise that
    // arm has reported since and its own state stands.
    if (trace->end_outcome && is_failing_reason(*trace->end_outcome) && trace->end_stamp && last &&
        *trace->end_stamp > *last && merge_cut) {
      m->failing = true;
      m->failing_for_s = m->age_s;
      m->cause = "tick_timeout";
      merge_message = trace->cut_phases
                          ? "ended " + *trace->end_outcome + " with phase merge cut; run jiv do pr watch status"
                          : "the tick containing this phase ended " + *trace->end_outcome + " in phase " +
                                trace->end_phase.value_or("unknown") + "; run jiv do pr watch status";
    }
  }

  // Step 2: demote the fresh-looking arms of a scheduler that is down.
  const std::set<std::string> down = down_schedulers(statuses);
  // Runs parallel to `statuses` and remembers which arms went stale only through their scheduler,
  // so that the fallback can tell "scheduler_down" from "unexplained".
  std::vector<bool> demoted(statuses.size(), false);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    auto& s = statuses[i];
    if (!s.stale && s.producer_evidence == ProducerEvidence::observed && s.interval_s != 0 && s.scheduler &&
        down.count(*s.scheduler)) {
      s.stale = true;
      demoted[i] = true;
    }
  }

  // Step 3: the merge arm as it stands now.
  bool m_stale = false, m_failing = false;
  std::optional<std::string> m_last;
  // Saved before the last loop because a pause can clear `stale` on the merge arm there, while
  // watcher arms later in the list must still be judged by the state it had.
  if (ArmStatus* m = find_arm(statuses, "pr_watch_merge")) {
    m_stale = m->stale;
    m_failing = !m->stale && m->failing;
    m_last = m->last_ts;
  }

  // Step 4.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    auto& s = statuses[i];
    // Arms that are not stale get a line and no new cause. The merge message is added here; if
    // step 2 made the merge arm stale, the message goes unused and a cause is chosen afresh below.
    if (!s.stale) {
      s.line = render_row(s);
      if (merge_message && s.cause && *s.cause == "tick_timeout") s.line += " cause=tick_timeout (" + *merge_message + ")";
      continue;
    }
    std::string cause;
    std::optional<std::string> detail;
    auto fallback = [&] { cause = demoted[i] ? "scheduler_down" : "unexplained"; };
    static const std::set<std::string_view> kOff = {"unarmed",       "disabled",      "watchdog_off",
                                                    "gate:disabled", "wake_disabled", "drain_disabled"};
    // A stale merge arm means the watcher as a whole is in question, so its stale arms share one
    // verdict, ahead of their own skip reasons.
    if (m_stale && scheduler_is(s, kWatcher)) {
      const std::string no_stamp = "no tick stamp inside 2x interval; run jiv do pr watch status";
      if (trace && trace->foreign_plist_path) {
        cause = "launchd_foreign_plist";
        detail = "local.jiv.pr-watcher is registered from " + *trace->foreign_plist_path +
                 ", not the installer's LaunchAgents path; run jiv do pr watch refresh";
      } else if (!trace || (!trace->attempt_stamp && !trace->end_stamp)) {
        cause = "tick_overdue";
        detail = no_stamp;
      } else {
        // A missing stamp counts as 0 here, which is harmless because the branch above has taken
        // the case where both are missing.
        const std::uint64_t newest = std::max(trace->attempt_stamp.value_or(0), trace->end_stamp.value_or(0));
        const auto last = stamp_of(m_last);
        cause = "tick_overdue";
        // A watcher tick newer than the merge arm's last one began without the merge arm
        // reporting. An equal or older one adds nothing, so the plain overdue text is used.
        if (!last || newest > *last) {
          detail = trace->end_phase && trace->end_outcome
                       ? "the tick started and did not complete (phase " + *trace->end_phase + ", outcome " +
                             *trace->end_outcome + "); run jiv do pr watch status"
                       : "a tick started " +
                             (trace->attempt_age_s ? std::to_string(*trace->attempt_age_s) + "s ago"
                                                   : std::string("recently")) +
                             " and left no completion record; run jiv do pr watch status";
        } else {
          detail = no_stamp;
        }
      }
    } else if (s.skip_reason && kOff.count(*s.skip_reason)) {
      cause = "configured_off";
    } else if (!s.scheduler) {
      fallback();
    } else if (scheduler_is(s, kWatcher)) {
      if (s.arm == "pr_watch_merge") {
        fallback();
      } else if (trace && trace->cut_phases) {
        const auto& cut = *trace->cut_phases;
        if (std::find(cut.begin(), cut.end(), s.arm) != cut.end())
          cause = "tick_timeout";
        else
          fallback();
      } else if (m_failing) {
        // With no cut list, a failing merge arm is taken as the sign that the shared tick ended
        // early.
        cause = "tick_timeout";
      } else {
        fallback();
      }
    } else if (scheduler_is(s, "daemon")) {
      // Tested before drift, so a freshly started daemon is not blamed before its arms had time to
      // run. For an interval of 60 the grace lasts up to an uptime of 120.
      if (daemon.kind == DaemonLiveness::Kind::Up && daemon.uptime_s <= 2 * s.interval_s) {
        cause = "daemon_young";
        detail = "daemon up " + std::to_string(daemon.uptime_s) + "s, first window not elapsed";
      } else if (daemon.kind == DaemonLiveness::Kind::Up && daemon.drifted) {
        cause = "stale_daemon";
      } else if (daemon.kind == DaemonLiveness::Kind::Down) {
        cause = "daemon_down";
      } else {
        fallback();
      }
    } else {
      fallback();
    }
    if (!detail) detail = advice_text(cause, s);
    // A pause explains a silence nothing else does: the arm is held, not broken.
    if (trace && trace->dispatch_pause &&
        (cause == "unexplained" || cause == "tick_overdue" || cause == "scheduler_down")) {
      const auto& p = *trace->dispatch_pause;
      using K = loops_pause::DispatchPause::Kind;
      if (p.kind == K::LoopsPaused || p.kind == K::FleetStop) {
        cause = p.kind == K::LoopsPaused ? "loops_paused" : "fleet_stop";
        detail = p.detail() + std::string(kHeld);
        // Cleared before rendering, since "STALE" would otherwise win over "PAUSED". An unreadable
        // fleet stop proves no pause, so that branch leaves the arm stale.
        s.stale = false;
      } else if (p.kind == K::FleetStopUnavailable) {
        cause = "fleet_stop_unavailable";
        detail = p.detail();
      }
    }
    // Likewise, the line then reads "pending" instead of "STALE".
    if (cause == "daemon_young") s.stale = false;
    s.cause = cause;
    s.line = render_row(s) + " cause=" + cause + " (" + *detail + ")";
  }
}

}  // namespace jiv::tick_ledger
