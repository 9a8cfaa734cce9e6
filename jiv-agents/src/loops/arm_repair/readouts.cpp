/*
 * Reads the arm statuses and the tick trace from the journals and reduces them to what a reader
 * should act on. arms_readout takes the reading; the other functions work on the statuses they are
 * given and read no clock or file themselves. control_plane_attention builds on overdue_arms and
 * puts the pause summary ahead of its lines and the stuck-work details.
 */
#include "loops/arm_repair/readouts.h"

#include <algorithm>
#include <chrono>

#include "base/text/text.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::arm_repair {

using tick_ledger::ArmStatus;
using Kind = loops_pause::DispatchPause::Kind;

namespace {

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time; it
  // becomes 0 instead.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// An unset value matches nothing, so an arm without a cause is in no set.
bool one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> set) {
  return v && std::find(set.begin(), set.end(), *v) != set.end();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

}  // namespace

ArmsReadout arms_readout(const paths::AgentsHome& home) {
  // One time and one set of journals serve both reads, so ages in the statuses and the trace refer
  // to the same moment. The trace also takes the arms, so they are read first.
  const auto now = now_secs();
  const auto journals = tick_ledger::journals(home);
  ArmsReadout r;
  r.arms = tick_ledger::read_arms_starved(journals, now);
  r.trace = tick_ledger::read_tick_trace_live(journals, r.arms, now);
  return r;
}

std::vector<ArmStatus> arms_attention(const std::vector<ArmStatus>& statuses) {
  std::vector<ArmStatus> out;
  for (const auto& s : statuses)
    if (tick_ledger::needs_attention(s)) out.push_back(s);
  return out;
}

// The pointers lead into `statuses`, so the caller must keep that vector alive and unchanged while
// using the result.
std::vector<const ArmStatus*> overdue_arms(const std::vector<ArmStatus>& statuses, std::uint64_t threshold_s) {
  std::vector<const ArmStatus*> out;
  for (const auto& s : statuses) {
    // The arm watch is the reader of this list; its own silence is not news to it.
    if (s.arm == "arm_watch") continue;
    // A failure of unknown length counts at once. With a threshold of 1800, 1799 s is not overdue
    // and 1800 s is.
    const bool failing = s.failing && (!s.failing_for_s || *s.failing_for_s >= threshold_s);
    // Only causes that go on by themselves make a stale arm overdue.
    const bool stale = s.stale && one_of(s.cause, {"stale_build", "tick_overdue", "upstream_down", "scheduler_down"}) &&
                       s.age_s && *s.age_s >= threshold_s;
    // The threshold plays no part here: an arm never observed has no age to compare. An interval
    // of 0 means no cadence, so silence is expected of it.
    const bool unseen = s.interval_s != 0 && s.producer_evidence == tick_ledger::ProducerEvidence::unobserved;
    if (failing || stale || unseen) out.push_back(&s);
  }
  return out;
}

std::vector<std::string> control_plane_attention(const std::vector<ArmStatus>& statuses,
                                                 const tick_ledger::TickTrace& trace, std::uint64_t threshold_s,
                                                 const std::vector<stuck_work::Finding>& findings) {
  std::vector<std::string> lines;
  std::size_t paused = 0;
  for (const auto& s : statuses) paused += one_of(s.cause, {"fleet_stop", "loops_paused"}) ? 1 : 0;
  // The count comes from the arms and the wording from the trace, so both are needed for a
  // summary.
  if (paused > 0 && trace.dispatch_pause) {
    const auto& p = *trace.dispatch_pause;
    std::string clause;
    // A pause of any other kind, such as an unreadable breaker, leaves the clause empty, so the
    // line claims nothing about what is held or free.
    if (p.kind == Kind::LoopsPaused) {
      clause = "; loop dispatch is held; merges proceed";
    } else if (p.kind == Kind::FleetStop) {
      // Free scopes are listed in this fixed order whatever the order in p.scopes: holding spawns
      // and tests gives "merges and loops".
      std::vector<std::string> free;
      for (const char* scope : {"spawns", "tests", "merges", "loops"})
        if (std::find(p.scopes.begin(), p.scopes.end(), scope) == p.scopes.end()) free.push_back(scope);
      clause = free.empty() ? "; the breaker holds every scope until it clears"
                            : "; the breaker holds " + joined(p.scopes, ", ") + "; " + joined(free, " and ") +
                                  " proceed until it clears";
    }
    lines.push_back(std::to_string(paused) + " arms paused on purpose: " + p.detail() + clause + " (" +
                    (p.kind == Kind::LoopsPaused ? "jiv do loops status" : "jiv agents incident status") + ")");
  }
  // A row can carry padding at its ends, which trim takes off; blanks inside it stay.
  for (const auto* s : overdue_arms(statuses, threshold_s)) lines.emplace_back(text::trim(s->line));
  for (const auto& f : findings) lines.push_back(f.detail);
  return lines;
}

}  // namespace jiv::arm_repair
