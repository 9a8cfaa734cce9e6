#pragma once
// The kanban column of a backlog node, shared by every board and the sideline
// queue so they always agree, with the order of the column names and the
// open-dependency test.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_text/json_text.h"

namespace jiv::backlog_view {

using json_text::Json;

/// Node id to node object.
using NodeIndex = std::unordered_map<std::string, const Json*>;

/// The column of `node` ("Done", "Triage", "In Progress", "Now", "Next", "Later"),
/// or none; `priority` stands in for the node's own when given.
std::optional<std::string> kanban_column(const Json& node, bool claimed, bool started,
                                         const std::optional<std::string>& priority = std::nullopt);

/// The place of a column name: "In Progress" 0 … "Done" 5, any other name 6.
int lane_rank(std::string_view lane);

/// True when `node` waits on a blocker that is not completed (an unknown one counts as open).
bool has_open_dependency(const Json& node, const NodeIndex& index);

}  // namespace jiv::backlog_view
