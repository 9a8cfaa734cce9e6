/*
 * Judges one swept session row: an empty result means the row may be retired, and a KeepReason
 * names what holds it. gc_decide is a ladder in which the first matching rule returns, so moving a
 * rule can change both the reason and the outcome. Paths that find no hold still end in
 * grace_gate, which can keep the row for a claim, recent activity or an unknown age.
 */
#include "gc/sweep/decision.h"

#include "attribution/planning_lane/planning_lane.h"

namespace jiv::gc {
namespace {

using Kind = graph_store::WorkState::Kind;

// A planning session's last write settles sooner than an ordinary session's.
constexpr std::uint64_t kPlanningWindowSecs = 1200;

}  // namespace

bool GcRow::session_released() const {
  return harness_terminal.has_value() || superseded.has_value() ||
         (work.kind == Kind::Working && (work.status == "idea" || work.status == "deferred")) || delivery_settled ||
         pr_released;
}

std::optional<KeepReason> grace_gate(const GcRow& row, std::uint64_t window_secs) {
  if (row.live_claim) return KeepReason{keep::LiveClaim{*row.live_claim}};
  // The negative test must come before the cast: as an unsigned number, -5 would be huge and read
  // as long quiet.
  if (row.quiet_age_s) {
    // A negative age is a write in the future: as recent as can be.
    if (*row.quiet_age_s < 0 || static_cast<std::uint64_t>(*row.quiet_age_s) <= window_secs)
      return KeepReason{keep::Active{*row.quiet_age_s}};
    return std::nullopt;
  }
  if (row.unresolved_released) return std::nullopt;
  return KeepReason{keep::TranscriptUnresolved{}};
}

std::optional<KeepReason> gc_decide(const GcRow& row, std::uint64_t retire_grace_secs) {
  if (row.origin == "operator") return KeepReason{keep::Operator{}};
  if (row.teamed) return KeepReason{keep::Teamed{}};
  if (!row.origin) {
    if (!row.corpse) return KeepReason{keep::NotSpawn{""}};
  } else if (*row.origin != "spawn" && !row.corpse) {
    // This path returns before the verdict and the work rules, so a verdict_keep does not hold an
    // adopted row that has exited.
    if (*row.origin == "adopted" && row.status_terminal && !row.open_pr_node) return grace_gate(row, retire_grace_secs);
    return KeepReason{keep::NotSpawn{*row.origin}};
  }

  if (row.verdict_keep) return row.verdict_keep;

  const auto& work = row.work;
  if (work.kind == Kind::AllDone) return grace_gate(row, retire_grace_secs);
  if (work.kind == Kind::Unknown) {
    if (!row.inside_leg_done && !row.session_released()) return KeepReason{keep::NoProvenance{}};
    return grace_gate(row, retire_grace_secs);
  }

  if (row.planning_lane) {
    // The planning paths use 1200 s in place of the caller's grace: with a grace of 900, an age of
    // 1000 is still kept. An empty lane falls through to the rules below.
    if (row.planning_released) return grace_gate(row, kPlanningWindowSecs);
    if (!row.planning_lane->empty()) {
      auto left = planning_lane::unfinished(*row.planning_lane, row.lane_closed, row.lane_planned, row.inside_leg_done);
      if (left) return KeepReason{keep::PlanningUnclosed{left->first, left->second}};
      return grace_gate(row, kPlanningWindowSecs);
    }
  }
  if (row.open_pr_node && !row.pr_held_by_peer)
    return KeepReason{keep::OpenPr{*row.open_pr_node, static_cast<std::int64_t>(row.open_pr)}};
  // Must stay ahead of the session_released check, since a terminal harness state would otherwise
  // send dead, unfinished work to the gate. Superseded or settled rows are let through to that
  // check.
  if (work.status == "in_progress" && row.death_evidence && row.route_direct && !row.pr_state_unread &&
      !row.superseded && !row.delivery_settled)
    return KeepReason{keep::DeadOpenWork{work.node_id}};
  if (row.session_released()) return grace_gate(row, retire_grace_secs);
  if (row.quiet_age_s) {
    // With a limit of 86400, an age of 86400 is kept as stale and 86401 goes on to the gate.
    if (*row.quiet_age_s > row.open_work_retire_s) return grace_gate(row, retire_grace_secs);
    return KeepReason{keep::OpenWorkStale{work.node_id, work.status}};
  }
  return KeepReason{keep::OpenWork{work.node_id, work.status}};
}

}  // namespace jiv::gc
