#pragma once
// What is driving a backlog node forward, read from the claims, the registry's
// driver rows, the worked rows and the session truth of each holder. A source
// that could not be read makes the verdict "unmeasured", never "nobody".

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/budget/source_read.h"
#include "evidence/truth_record/truth_record.h"

namespace jiv::org_board::classify {

using json_text::Json;
/// Holder token to that session's truth.
using HolderActivity = std::unordered_map<std::string, truth_record::TruthProbe>;
/// Node id to its claim row.
using ClaimsByNode = std::unordered_map<std::string, const Json*>;

enum class HolderReading { Live, Unmeasured, Stalled };

struct NodeDriver {
  /// "teamed", "active", "stalled", "unmeasured" or "none".
  std::string kind;
  /// The claim row the verdict rests on; always set for "stalled".
  const Json* claim = nullptr;
};

/// A truthy `pr_number`, or an object of `additional_prs` with a truthy `number`.
bool node_has_pr(const Json& node);
/// The first row whose `id` is text equal to `id` ignoring ASCII case.
const Json* entry_by_id(const std::vector<Json>& rows, std::string_view id);
/// The claim's `holder` after its first colon (the whole holder without one);
/// empty for a missing or non-text holder.
std::string holder_token(const Json& claim);
/// Live when active within two hours (or reachable), Stalled when past that (or
/// unreachable or not at work), Unmeasured when the probe cannot tell.
HolderReading holder_reading(const truth_record::TruthProbe& probe);
/// A corrupted or stale claim whose holder's probe reads Stalled. A stale
/// claim without a probe is not dead.
bool claim_is_dead(const Json& claim, const HolderActivity& activity);
/// "active" at the first Live token; "unmeasured" when some token has no probe
/// or reads Unmeasured (or there is no activity at all); nothing when every
/// token reads Stalled or there are none.
std::optional<std::string> fold_candidates(const std::vector<std::string>& tokens, const HolderActivity& activity);

/// The driver of `node`: containment, then the driver rows, then its claim,
/// then its team, then the worked rows.
NodeDriver node_driver(const Json& node, const ClaimsByNode& claims, const HolderActivity& activity,
                       const std::optional<std::set<std::string>>& scope, const std::optional<SourceRead>& worked,
                       const std::optional<SourceRead>& drivers);

/// Graph rows by the ASCII lower case of their `parent`, in graph order.
using ChildrenByParent = std::unordered_map<std::string, std::vector<const Json*>>;

/// Whether something below node `id` is still driven: a child (not done, not
/// superseded) whose claim holds, that is teamed, or that a live session drives
/// outside any container, or the same of its own children. `visited` ends a
/// cycle of parents; the caller hands a fresh one to each top-level call.
bool subtree_held(const std::string& id, const ChildrenByParent& children, const ClaimsByNode& claims,
                  const HolderActivity& activity, const std::optional<std::set<std::string>>& scope,
                  const std::optional<SourceRead>& worked, const std::optional<SourceRead>& drivers,
                  std::set<std::string>& visited);

/// The distinct holders of the corrupted and stale claims, in order.
std::vector<std::string> dead_claim_holders(const SourceRead& claims);

struct ClaimedNodes {
  /// Holders of claimed high-priority nodes or nodes with a PR, each once.
  std::vector<std::string> holders;
  /// The claimed nodes still open.
  SourceRead nodes;
  std::vector<std::string> warnings;
};

/// The open nodes of the live node claims (at most 20 looked up) and their
/// holders the board must check.
ClaimedNodes read_claimed_nodes(const SourceRead& claims, const std::optional<std::vector<Json>>& graph_rows);

/// Stable: driver rows on an open node with a pull request first.
void sort_driver_rows_pr_first(std::vector<Json>& rows, const std::optional<std::vector<Json>>& graph_rows);

}  // namespace jiv::org_board::classify
