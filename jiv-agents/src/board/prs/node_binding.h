#pragma once
// Whether a backlog node row has ended, and which rows bind one pull request.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::org_board {

/// True when the row's status is "done" or "superseded", it names a successor in
/// `superseded_by`, or its `completed_at` is a non-empty text not beginning "deferred:".
bool is_terminal(const json_text::Json& row);

namespace prs {

/// A node's status as the board shows it beside its PR: "done" for a terminal
/// row whose `completed_at` is present and not null, else its `status` when that
/// is a string (even empty), else "unknown".
std::string derived_status(const json_text::Json& row);

/// The string `id` of every row among whose pull-request references one has `number`, in row order.
std::vector<std::string> nodes_binding_pr(const std::vector<json_text::Json>& rows, std::int64_t number);

}  // namespace prs
}  // namespace jiv::org_board
