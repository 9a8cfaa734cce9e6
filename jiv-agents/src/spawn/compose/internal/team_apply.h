#pragma once
// The "apply" step of a team spawn with the settlement it hands the payload to,
// so the step's own rules stand apart from the team settlement.

#include <functional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::team_spawn::internal {

/// The settlement of a scope's holders: its answer or its error text.
using Settle = std::function<Result<json_text::Json, std::string>(const json_text::Json& request)>;

/// The "apply" answer {outcome, updates, vacated, successor_index}, or an error text.
Result<json_text::Json, std::string> apply_with(const json_text::Json& payload, const Settle& settle);

}  // namespace jiv::team_spawn::internal
