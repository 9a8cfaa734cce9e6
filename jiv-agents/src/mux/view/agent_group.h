#pragma once
// The sideline's bands: the title each agent falls under for the chosen
// grouping, and the manual reorder of a row inside its band.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mux/records/records.h"
#include "mux/view/view.h"

namespace jiv::client::agent_group {

/// The row itself when it has a role level, else its first ancestor with one (by lineage); none without.
std::optional<std::string> team_lead_name(const std::vector<proto::AgentRow>& all, const proto::AgentRow& row);

/// The band title of the first agent named `name` under the view's grouping; empty when none is listed.
std::string group_key_of(const View& v, const std::string& name);

/// Swaps the selected agent row with the next agent row `step`'s way inside its
/// band, stores the result as the manual order and turns the manual sort on.
void reorder_agent_rows(View& v, std::size_t selected, int step);

}  // namespace jiv::client::agent_group
