#pragma once
// Closing a node: the fields that mark it done (and undo that on reopen), the
// cascade that closes parents whose children are all closed, the re-parenting
// of live children away from a forced close, the ledger roll-up a close
// credits, the reopen-precedence rules, and the close mutation that runs them
// in order inside one single-row write.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::workflows {

using graph_store::Json;
using graph_store::Rows;

// ---- completion fields ------------------------------------------------------------

/// Marks the row done now: lock, defer and queue fields nulled, `deferred_kind`
/// removed, `merge_status` "merged" only with `merged`, and `closed_by`.
void apply_completion_fields(Json& row, bool merged);
/// While it lives, every close on this thread is stamped with one `closed_by`,
/// resolved at the first close: a pass that closes many rows asks who closes
/// them once (the ambient identity reads the registry and the process
/// ancestry). Scopes nest; the innermost one stamps.
class OneClosingActor {
 public:
  OneClosingActor();
  ~OneClosingActor();
  OneClosingActor(const OneClosingActor&) = delete;
  OneClosingActor& operator=(const OneClosingActor&) = delete;
  /// The scope's `closed_by`, resolved on the first call.
  const Json& actor();

 private:
  std::optional<Json> actor_;
  OneClosingActor* outer_;
};
/// Takes the row back into work with `status` and the reopen reason.
void clear_completion_fields(Json& row, std::string_view reason, std::string_view status);
/// The note an ancestor closed by the cascade gets.
std::string auto_closed_note(const Json& row);
/// Removes the row's `reopen_warning` when it names `child_id`.
void clear_reopen_warning_if_child_matches(Json& row, std::string_view child_id);

// ---- reopen precedence ------------------------------------------------------------

/// True when the row's reopen is later than a merge at `merge_time`.
bool reopen_outranks_merge(const Json& row, std::string_view merge_time);
/// True when the row's reopen is later than every child's close.
bool reopen_outranks_child_closes(const Json& row, const std::vector<Json>& children);
/// The same test over children the caller holds in place.
bool reopen_outranks_closes_of(const Json& row, const std::vector<Json*>& children);

// ---- cascades ---------------------------------------------------------------------

/// Closes the ancestors of `id` whose children are now all closed; their ids,
/// nearest first.
std::vector<std::string> cascade_close_parents(Rows& rows, std::string_view id);
/// A live child moved by a forced close: (child id, new parent or none).
using Reparent = std::pair<std::string, std::optional<std::string>>;
/// The rows of one graph by id and by the parent they name, found in one pass,
/// for a caller that cascades from many closed nodes: each cascade then looks
/// only at the rows of its chain and their children. The rows must stay in
/// place while it is used, and a change of any row's `parent` be told to it.
class ParentIndex {
 public:
  explicit ParentIndex(Rows& rows);
  /// The first row whose `id` is the string `id`, or null.
  Json* row(std::string_view id) const;
  /// The rows whose `parent` is the string `parent`.
  const std::vector<Json*>& children(std::string_view parent) const;
  /// Reads the rows' parents again, after a change of any row's `parent`.
  void parents_changed();

 private:
  Rows& rows_;
  std::unordered_map<std::string, Json*> by_id_;
  std::unordered_map<std::string, std::vector<Json*>> children_;
};
/// `cascade_close_parents` over the rows `index` holds.
std::vector<std::string> cascade_close_parents(ParentIndex& index, std::string_view id);
/// Moves the live children of `id` under the closing node's nearest live
/// ancestor (or no parent); the moves in row order.
std::vector<Reparent> reparent_live_children(Rows& rows, std::string_view id);
/// Releases a contained row from its owner: `contained_in` removed, the owner's
/// pull requests (`owner_prs`, as `pr_ref_set` gives them) dropped from the
/// row's own reference and its `additional_prs`, `released_from` stamped.
void release_contained_row(Json& row, std::string_view owner_id, const std::set<std::pair<std::int64_t, std::string>>& owner_prs);
/// "re-parented {n} stranded child(ren) under terminal parents: a -> b, ...".
std::string reparent_receipt(const std::vector<Reparent>& moves);

// ---- ledger roll-up ---------------------------------------------------------------

/// A node's figures folded from the cost ledger.
struct Rollup {
  bool has_cost = false;
  double cost_usd = 0.0;
  std::vector<Json> cost_sessions;
  std::optional<std::string> session;
  std::optional<Json> points;
};
/// Rounds to four decimal places, halves away from zero.
double round4(double value);
/// The roll-up of `node` over a parsed ledger document (a list, or an object
/// with `entries`).
Rollup rollup_from_document(const Json& node, const Json& ledger);
/// The roll-up of `node` over `ledger.json` in the backlog state directory;
/// every problem gives the empty roll-up.
Rollup rollup_from_ledger(const Json& node);

// ---- the close mutation -----------------------------------------------------------

/// What the close is given, fixed before it runs.
struct CloseInput {
  std::string id;
  bool force = false;
  bool merged = false;
  Rollup rollup;
  std::optional<std::string> ambient_session;  ///< CLAUDECODE_SESSION_ID when set and not empty
};
/// What the close tells its verb; each attempt replaces every slot.
struct CloseReport {
  bool not_found = false;
  bool already_done = false;
  std::optional<std::vector<std::string>> live_children;
  std::vector<Reparent> reparented;
  std::optional<std::string> session;
  std::optional<std::string> plan_path;
  std::vector<std::string> closed_parents;
};
/// The change `mutate_single_row` runs: it never fails, and answers false
/// (nothing to write) on every refusal.
backlog::ChangeFn close_node(CloseInput input, CloseReport& report);

}  // namespace jiv::backlog::workflows
