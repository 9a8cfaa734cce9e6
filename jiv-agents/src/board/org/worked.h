#pragma once
// The nodes agents work on now, the tokens their workers are probed under, and
// the planned nodes nothing works on and nobody claims, derived from what the
// board has already read.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/budget/source_read.h"

namespace jiv::org_board {

/// The string `id` of every worked row.
std::set<std::string> worked_node_ids(const SourceRead& worked);

/// Gives each row `tokens` (its workers' tokens, each once) and `unmapped`
/// (only when some worker has no token); the tokens used, each once, in order.
std::vector<std::string> enrich_worked_rows(json_text::Json& rows, const std::map<std::string, std::string>& tokens);

/// The planned nodes no claim covers (a worked node counts as claimed by a live
/// worker), or why they cannot be told.
SourceRead undispatched_from_board(const std::optional<std::vector<json_text::Json>>& graph_rows,
                                   const SourceRead& claims, const SourceRead& worked);

}  // namespace jiv::org_board
