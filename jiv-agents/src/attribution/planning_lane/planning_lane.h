#pragma once
// The planning lane of the session sweep: a session whose work was to think
// about or blueprint nodes is finished only when each node it was given moved
// forward, and a node it did not settle itself needs a vouching record too.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::planning_lane {

/// What the graph read records per session, keyed by the fully lower-cased session id.
struct SessionRecords {
  /// The phases the session's records carry.
  std::map<std::string, std::vector<std::string>> phases;
  /// Nodes whose "think" or "blueprint" record of the session has a non-empty "ended_at".
  std::map<std::string, std::set<std::string>> ended;
  /// Nodes whose recorded plan file exists and that are credited to the session.
  std::map<std::string, std::set<std::string>> plans;
};

struct PlanningSignals {
  std::vector<std::pair<std::string, std::string>> nodes;  ///< (node id, status), in index order
  std::vector<std::string> ended;
  std::vector<std::string> plans;
  bool operator==(const PlanningSignals&) const = default;
};

/// The planning signals of a session, or nothing when it is not in the planning
/// lane (no "think"/"blueprint" phase recorded and no "bp" dispatch name).
/// Every lookup uses the session id fully lower-cased, "ses_" ids included.
std::optional<PlanningSignals> signals(const graph_store::SessionIndex& index, const SessionRecords& records,
                                       std::string_view session_id, std::string_view agent_name);

/// The first pair whose node the session has not finished: never with `release`
/// or a parked status; a settled node is finished by a forward status alone, any
/// other node needs a forward status and a vouching entry.
std::optional<std::pair<std::string, std::string>> unfinished(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<std::string>& settled,
    const std::vector<std::string>& vouched, bool release);

}  // namespace jiv::planning_lane
