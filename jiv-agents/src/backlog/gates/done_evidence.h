#pragma once
// The done-evidence gate: a node may only become done when it carries a record
// of why. A pure check over the rows of one write, before and after it; it
// takes no option that turns it off.

#include <optional>
#include <string>

#include "graph/store/graph_store.h"

namespace jiv::backlog::done_evidence {

using graph_store::Json;
using graph_store::Rows;

/// Whether the row names a pull request: a `pr_number` that is an integer of
/// zero or more, a non-blank `pr_url`, or a non-empty `additional_prs`.
bool has_pr_ref(const Json& row);

/// Passes (nothing) unless a node open before the write leaves it completed
/// without evidence; then the refusal naming the first such node.
std::optional<std::string> enforce(const Rows& before, const Rows& after);

}  // namespace jiv::backlog::done_evidence
