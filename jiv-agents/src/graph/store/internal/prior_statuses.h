#pragma once
// The prior statuses a locked mutation compares its rows against, kept with
// the process's copy of the export and brought up to date row by row, and the
// status recompute of rows that differ from the finished rows in a few places.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::graph_store {

/// The order in which the status recompute rolls statuses up to parents, by
/// row position: deepest parents first, parents of one depth in ascending id
/// order, as the whole-set recompute takes them.
struct RollUpPlan {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> order;              ///< each parent's row
  std::vector<std::vector<size_t>> kids;  ///< the rows `order[j]` rolls up, in row order
  std::vector<size_t> up;                 ///< per row: the row whose roll-up reads it, or `kNone`
};

/// The plan the whole-set recompute follows for `rows` (ids and parents are all it reads).
RollUpPlan roll_up_plan(const Rows& rows);

/// The prior statuses of finished rows (as `finish_defaults(rows, true)` gives
/// them, every row an object with an id of its own) beside their stored
/// twins (`stored[k]` for row `k`): what the locked mutation computes from
/// them, and what recomputing rows that differ from them in a few places needs.
struct PriorStatuses {
  /// Per row: its `status_inputs`, underived against its stored twin and
  /// recomputed without plan rungs.
  Rows rows;
  RollUpPlan plan;
  /// Per row: the status its own rules give it, before the roll-up (none
  /// when the row then has no status).
  std::vector<std::optional<Json>> own;
  /// Per row: whether the roll-up gave it a status other than `own`.
  std::vector<char> rolled;
  /// Per row: the status `underive_blocked` writes into the finished row, when it writes one.
  std::vector<std::optional<std::string>> underived;
  /// Per row: whether what the row's own rules do to the underived finished
  /// row is known, and the same at any time (no lock or open execute session
  /// whose age they read): they give the members in `patch` new values and
  /// leave the row as it is otherwise.
  std::vector<char> settled;
  /// One member a row's own rules give a new value: where it stands among the
  /// finished row's members, its key and the value.
  struct Patch {
    std::uint32_t at = 0;
    std::string key;
    Json value;
  };
  std::vector<std::vector<Patch>> patch;
  /// Per row: the finished row's status and `blocked_reason` as they were read,
  /// and where they were among its members (the only members of a row the
  /// finishing of other rows can change).
  std::vector<Json> seen_status, seen_reason;
  std::vector<std::uint32_t> status_at, reason_at;
  /// Per row: whether a row whose curation key equals its prior row's gets
  /// its `touched_at` stamped (`touched_against` of the prior row against itself).
  std::vector<char> touched_alone;
};

/// Whether the curation key of `row` (with the defaults' readings of a
/// missing priority and `blocked_by`) differs from the one of `prior` with
/// `prior_status` as its status: the locked mutation then stamps `touched_at`.
bool touched_against(const Json& row, const Json& prior, const std::string& prior_status);

/// The prior statuses of `finished` beside `stored`; nothing when a row is not
/// an object, an id is missing, held twice or differs from its stored twin's.
std::optional<PriorStatuses> prior_statuses(const Rows& finished, const Rows& stored);

/// Brings `p` up to `finished` and `stored` after the rows at `changed` were
/// put in place (finishing may also have redone other rows' overlays; those
/// are found here, among the rows whose readiness reads a changed row when
/// `finishing` is what finishing the rows kept, else among all rows). False,
/// and `p` of no use, when the rows no longer fit it: a row whose id moved,
/// a size that changed. A row whose parent moved gets `p` a new roll-up plan.
bool prior_statuses_changed(PriorStatuses& p, const Rows& finished, const Rows& stored,
                            const std::vector<size_t>& changed, const FinishState* finishing = nullptr);

/// `underive_blocked_at(rows, stored, identity)` for rows equal to the
/// finished rows `p` was made from but at `moved` (ascending positions).
void underive_blocked_moved(Rows& rows, const Rows& stored, const PriorStatuses& p, const std::vector<size_t>& moved);

/// `recompute_statuses_with_plan_rungs(rows, nullptr)` for rows that, after
/// `underive_blocked_moved`, equal the finished rows `p` was made from but at
/// `moved` (ascending positions): only the moved rows, the rows whose own rules
/// may change them, and the parents whose roll-up reads a moved row are
/// worked out again. Returns the rows whose status may differ from `p`'s, in
/// ascending order; every other row's curation key then equals its prior
/// row's. A moved row whose parent moved has the rows roll up by a plan made
/// for them, and the parents above its old and its new place worked out
/// again. Nothing, and the rows untouched, when a moved row's id moved.
std::optional<std::vector<size_t>> recompute_statuses_moved(Rows& rows, const PriorStatuses& p,
                                                            const std::vector<size_t>& moved);

}  // namespace jiv::graph_store
