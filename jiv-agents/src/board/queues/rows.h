#pragma once
// The rows of each work queue, from what the board read gathered: the queue's
// filters in their order, the scope gate, and the row's own keys.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/classify/classify.h"
#include "board/queues/board.h"

namespace jiv::org_board::queues {

/// The indexes several queues share, built once per board.
struct Indexes {
  classify::ClaimsByNode claims_by_node;
  classify::ChildrenByParent children;  ///< only when the claims were read
  std::map<std::string, json_text::Json> rows_by_id;
  std::unordered_map<std::string, const json_text::Json*> row_refs;
  std::optional<SourceRead> worked, drivers;
};
Indexes build_indexes(const BoardInputs& in);

std::vector<json_text::Json> undispatched_rows(const BoardInputs& in, ScopeGate& gate);
std::vector<json_text::Json> unplanned_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate);
std::vector<json_text::Json> stalled_holder_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate);
std::vector<json_text::Json> stale_claim_rows(const BoardInputs& in, ScopeGate& gate);
std::vector<json_text::Json> unheld_progress_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate);
std::vector<json_text::Json> blocked_child_rows(const BoardInputs& in, ScopeGate& gate);
std::vector<json_text::Json> stranded_tree_rows(const BoardInputs& in, const Indexes& ix, ScopeGate& gate);

/// `mergeable_pr`'s rows and the numbers `undriven_pr` leaves to it.
struct MergeableRows {
  std::vector<json_text::Json> rows;
  std::uint64_t ready = 0;  ///< the rows whose `actionable` is true: the queue's count
  std::set<std::int64_t> ready_unknown, auto_merge;
};
MergeableRows mergeable_pr_rows(const BoardInputs& in, ScopeGate& gate);
std::vector<json_text::Json> undriven_pr_rows(const BoardInputs& in, const Indexes& ix, const MergeableRows& merge,
                                              ScopeGate& gate);
std::vector<json_text::Json> unreachable_worker_rows(const BoardInputs& in, ScopeGate& gate);

/// `operator_lane`'s rows and the number of parked lines (done ones included).
struct LaneRows {
  std::vector<json_text::Json> rows;
  std::uint64_t parked = 0;
};
LaneRows operator_lane_rows(const BoardInputs& in);
std::vector<json_text::Json> operator_question_rows(const BoardInputs& in);
/// `fleet_task`'s rows and the number of tasks held for another repository.
std::pair<std::vector<json_text::Json>, std::uint64_t> fleet_task_rows(const BoardInputs& in);
/// Rows and the leg's `total`.
std::pair<std::vector<json_text::Json>, std::uint64_t> carveout_rows(const BoardInputs& in);
std::pair<std::vector<json_text::Json>, std::uint64_t> capture_rows(const BoardInputs& in);
/// {node, verdict, report, claim} of each item of the outstanding document's verdicts leg.
std::vector<json_text::Json> verdict_rows_from(const json_text::Json& outstanding);

/// Whether `path` lies under `root`, whole components compared.
bool path_under(const std::string& path, const std::string& root);

}  // namespace jiv::org_board::queues
