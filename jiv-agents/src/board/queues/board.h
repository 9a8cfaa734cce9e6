#pragma once
// The board document: the sixteen work queues (seventeen on a scoped team
// board) over what the board read gathered, their statuses from the reads they
// rest on, the scope gate and the warnings that say how far the count can be trusted.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/budget/source_read.h"
#include "board/classify/classify.h"

namespace jiv::org_board::queues {

/// Everything the board read gathered; `build_board` only reads it. A source
/// counts as read when its `error` is absent.
struct BoardInputs {
  std::string repo_root;
  std::vector<std::string> warnings;
  SourceRead ready, claims, worked, claimed_nodes, drivers;
  std::optional<std::string> holder_activity_error;  ///< none: the holder activity was read
  SourceRead prs, pr_nodes, pr_gates, outstanding, needs, fleet_tasks, lane, undispatched_rows, blocked, stranded;
  std::optional<std::vector<json_text::Json>> graph_rows;  ///< none: the graph was not read
  std::optional<std::string> manifest_scope;
  /// The session truth of each holder token the probe measured.
  classify::HolderActivity holder_activity;
  std::map<std::string, std::string> held;  ///< nodes an unanswered operator question holds
  std::optional<std::set<std::string>> scope;  ///< set: a team board over these node ids
  bool holder_activity_over_budget = false;
  bool autonomous_merge = false;
};

/// One part of a joined read: whether it was read, else why not and whether
/// the budget cut it.
struct Part {
  bool read = true;
  std::string reason;
  bool cut = false;
  static Part of(const SourceRead& r) { return {!r.error, r.error.value_or(""), r.truncated}; }
};

/// Read when every part is; otherwise the first unread part's reason, cut when
/// every unread part was cut (or, with `any_cut`, when any part was).
SourceRead joined(const std::vector<Part>& parts, bool any_cut = false);

/// Passes a queue's candidate rows on a team board: rows in the team's scope
/// pass, rows of other nodes are kept aside as out-of-scope rows, and rows
/// bound to no node are dropped and counted as unattributed
/// (`unreachable_worker` keeps them: a worker without a node is still reachable).
class ScopeGate {
 public:
  explicit ScopeGate(const std::optional<std::set<std::string>>& scope) : scope_(scope) {}
  bool pass(const std::string& queue, const json_text::Json& node_id, const json_text::Json& row);
  const std::vector<json_text::Json>& out_of_scope() const { return out_of_scope_; }
  const std::vector<std::string>& unattributed() const { return unattributed_; }

 private:
  const std::optional<std::set<std::string>>& scope_;
  std::vector<json_text::Json> out_of_scope_;
  std::vector<std::string> unattributed_;
};

/// The warning for the rows the gate dropped for want of a node: their number
/// and their queues; none when it dropped none.
std::optional<std::string> unattributed_warning(const ScopeGate& gate);

/// The board document: `actionable`, `unreadable`, `over_budget`, `queues`,
/// `warnings`, `exit_code`, in that order. It never fails.
json_text::Json build_board(const BoardInputs& in);

}  // namespace jiv::org_board::queues
