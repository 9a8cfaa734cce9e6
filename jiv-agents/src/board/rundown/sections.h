#pragma once
// The rundown page's two sections of backlog work that no team accounts for:
// the epics outside every team's territory and the open items that stand alone.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::rundown {

/// The epics, of any status, outside every member set given; empty when none.
std::string unpromoted_section(const std::vector<json_text::Json>& rows,
                               const std::vector<std::optional<std::set<std::string>>>& members);

/// The open items without a parent that no row names as its parent; empty when none.
std::string unassigned_section(const std::vector<json_text::Json>& rows);

}  // namespace jiv::rundown
