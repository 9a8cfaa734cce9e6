#pragma once
// Who has a node before a worker is put on it: the node claim's verdict, the
// holder's truth status, the live workers on the node, and the action the
// dispatch path takes (dispatch, redispatch, blocked, or a dead-dispatch refusal).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "claims/store/claim_record.h"

namespace jiv::backlog::advance {

namespace fs = std::filesystem;

/// Node id to the live worker rows on it.
using WorkedOverlay = std::map<std::string, std::vector<std::string>>;

/// What the claim observation of one node found and decided.
struct DispatchClaimObservation {
  std::string verdict;  ///< "ours", "foreign_live", "dead_predecessor", "free"
  std::optional<std::string> claim_state;
  std::string holder;
  std::string truth_status;  ///< "working", "waiting", "suspect", "stalled", "unknown"
  std::string action;        ///< "dispatch", "redispatch", "blocked", "auto-deferred", "defer-failed"
  std::string worker;
  std::optional<std::string> block_reason, worked_error;

  /// True for the actions that forbid a dispatch.
  static bool blocks_dispatch(const std::string& action);
  /// The reason reported for a blocked dispatch.
  std::optional<std::string> refusal_reason() const;
  /// The operator's warning when the node claim is stale or suspect.
  std::optional<std::string> contested_warning(const std::string& node_id) const;
};

/// The inputs of one observation besides the node id.
struct ObserveOptions {
  std::optional<fs::path> project_root;
  bool enforce_failure_limit = false;
  bool emit_events = false;
  std::optional<claims::ClaimRecord> claim;
  std::optional<WorkedOverlay> overlay;
  std::optional<std::string> overlay_error;
  std::optional<fs::path> events_path;
};

/// Observes the node's claims and workers and decides the action.
DispatchClaimObservation observe_node_claim(const std::string& node_id, const ObserveOptions& opts);
/// The verdict on the node claim (`claim`, else the stored one) and the record judged.
std::pair<std::string, std::optional<claims::ClaimRecord>> classify_node_claim(
    const std::string& node_id, const std::optional<claims::ClaimRecord>& claim);
/// The state word of the claim on `key`.
std::string record_state(const std::string& key);
/// Why the node may not be dispatched now, or none.
std::optional<std::string> node_dispatch_block_reason(const std::string& node_id,
                                                      const std::optional<fs::path>& project_root,
                                                      const std::optional<WorkedOverlay>& overlay,
                                                      const std::optional<std::string>& overlay_error,
                                                      const std::optional<fs::path>& events_path);

}  // namespace jiv::backlog::advance
