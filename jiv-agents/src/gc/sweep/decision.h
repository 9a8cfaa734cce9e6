#pragma once
// The one question the sweep asks of every candidate row: may this session go?
// The record of what the sweep learned about the row, and the decision over it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gc/sweep/keep_reason.h"
#include "graph/store/graph_store.h"

namespace jiv::gc {

/// What the sweep gathered about one row for its decision.
struct GcRow {
  std::optional<std::int64_t> quiet_age_s;  ///< seconds since the session's last activity; absent: unmeasured
  std::optional<KeepReason> verdict_keep;   ///< a keep the provenance verdict already reached
  std::vector<std::string> lane_closed;     ///< planning-lane nodes this session closed
  std::vector<std::string> lane_planned;    ///< planning-lane nodes whose plan this session wrote
  std::optional<std::string> origin;
  std::optional<std::vector<std::pair<std::string, std::string>>> planning_lane;  ///< (node, status)
  std::optional<std::string> harness_terminal;  ///< "done", "failed" or "stopped"
  std::optional<std::string> superseded;        ///< "superseded on {node} by live peer {peer}"
  std::optional<std::string> open_pr_node;
  std::uint64_t open_pr = 0;
  std::optional<std::string> live_claim;
  std::optional<std::string> pr_state_unread;
  graph_store::WorkState work;
  std::int64_t open_work_retire_s = 0;
  bool teamed = false;
  bool worktree = false;
  bool planning_released = false;
  bool inside_leg_done = false;
  bool delivery_settled = false;
  bool death_evidence = false;
  bool unresolved_released = false;
  bool pr_held_by_peer = false;
  bool pr_released = false;
  bool corpse = false;
  bool status_terminal = false;
  bool route_direct = false;

  /// Whether the session's hold on its node ended other than by its death: a
  /// terminal harness state, a superseding live peer, an idea or deferred node,
  /// a settled delivery, or a pull request that no longer needs it.
  bool session_released() const;
};

/// Retire (none) or the reason that keeps the row: a row goes only on positive
/// evidence that nothing holds it.
std::optional<KeepReason> gc_decide(const GcRow& row, std::uint64_t retire_grace_secs);

/// The last gate of the decision: a live claim, activity within `window_secs`,
/// or an age that could not be measured (unless released) keeps the row.
std::optional<KeepReason> grace_gate(const GcRow& row, std::uint64_t window_secs);

}  // namespace jiv::gc
