#pragma once
// What the settlement before a sweep would do, worked out without writing: the
// merge states the PR reader would stamp, applied to the node rows in memory,
// and the open `execute` rows that would then be stale. A dry run judges its
// rows against this.

#include <utility>
#include <vector>

#include "gc/additional_prs/additional_prs.h"
#include "gc/sweep/graph_view.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::gc_sweep {

/// The planned stamps applied to `rows` in place, in plan order, each to the
/// first row of its node: a primary stamp fills an absent `merge_status`; an
/// additional one the first unsettled entry of its number (and URL, when the
/// stamp has one).
void apply_stamps(std::vector<json_text::Json>& rows, const std::vector<additional_prs::PrStamp>& stamps);

/// (the stale open `execute` rows once stamped, the planned stamps) of the
/// graph beside the agents home; both empty when it cannot be read.
std::pair<std::vector<StaleDoRow>, std::vector<additional_prs::PrStamp>> plan_settle(
    const paths::AgentsHome& home, const additional_prs::PrStateReader& reader);

}  // namespace jiv::gc_sweep
