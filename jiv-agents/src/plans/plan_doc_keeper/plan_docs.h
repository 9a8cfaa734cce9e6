#pragma once
// The `plan_docs` method of the graph store keeper: one plan-document
// operation per request, chosen by its `op`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/keeper_serve/store_state.h"

namespace jiv::plan_doc::keeper {

/// Serves one `plan_docs` request; the keeper's dispatch calls it through its method hook.
graph_keeper::Out<json_text::Json> handle_plan_docs(graph_keeper::StoreState& st, const json_text::Json& params);

/// The parameters of the operation a plan command line names, or the error text.
Result<json_text::Json, std::string> argv_params(const json_text::Json& params);

/// The value of `key` when it is a string.
std::optional<std::string> opt_str(const json_text::Json& params, std::string_view key);

/// The answer of a plan command: its exit code, its message, and the message
/// as the one warning when the command failed.
json_text::Json op_result(std::int32_t exit, std::string_view message);

}  // namespace jiv::plan_doc::keeper
