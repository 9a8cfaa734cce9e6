#pragma once
// The body of the close leg's graph write: every merged record's node closed
// with its completion fields and cascades, a node reopened after its merge held
// open, and on a whole-graph pass the closure sweeps and the edge settlement.
// It changes only the rows it is lent and reports everything in the result.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backlog/reconcile/pass_state.h"
#include "graph/writes/close.h"

namespace jiv::backlog::reconcile {

/// The pass's changed-files cache, by pull-request number.
using FilesByPr = std::map<std::int64_t, std::vector<std::string>>;
/// Ledger roll-ups by node id.
using Rollups = std::map<std::string, workflows::Rollup>;

/// "reopened after PR #{n} merged: {reason}", the reason trimmed or a stand-in.
std::string reopen_held_detail(const Json& row, std::int64_t pr_number);

/// Runs the close rules over `rows`, appending to `result`.
void close_mutator(Rows& rows, const std::vector<MergeDriftRecord>& records, const FilesByPr& files_by_pr,
                   const Sweep& sweep, const std::set<std::string>& reopen_overrides, bool run_sweeps,
                   const Rollups& rollups, CloseResult& result);

}  // namespace jiv::backlog::reconcile
