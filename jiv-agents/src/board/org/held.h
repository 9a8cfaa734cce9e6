#pragma once
// The rows a hold keeps away from dispatch: ready rows an unanswered operator
// question holds, and undispatched rows under a valid dispatch hold.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/budget/source_read.h"

namespace jiv::org_board {

/// The ready read without the rows `held` names (node id to question id), and
/// those rows, each marked with its `question_id`. A failed read, or an empty
/// map, is passed on unchanged.
std::pair<SourceRead, std::vector<json_text::Json>> partition_question_held(
    const SourceRead& ready, const std::map<std::string, std::string>& held);

/// The undispatched read without the rows under a valid dispatch hold (of the
/// node, its container or its parent plan), and those rows, each marked with
/// `hold_reason` and `held_by` "dispatch_hold". A failed read is passed on unchanged.
std::pair<SourceRead, std::vector<json_text::Json>> partition_dispatch_held(
    const SourceRead& undispatched, const std::optional<std::vector<json_text::Json>>& graph_rows);

/// The `sources` entry "held": ok, truncated, error, count and the rows.
json_text::Json held_entry(const std::vector<json_text::Json>& rows);

}  // namespace jiv::org_board
