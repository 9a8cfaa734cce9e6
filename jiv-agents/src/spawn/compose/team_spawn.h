#pragma once
// The steps of a spawn that makes its worker a lead: validate the role, seed the
// lead verb, apply the settlement to registry rows, journal it and report it.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::team_spawn {

/// The answer of the step named by the payload's `op`, or an error text.
Result<json_text::Json, std::string> resolve(const json_text::Json& payload);

/// The notices of the "receipt" step.
json_text::Json receipt(const json_text::Json& payload);

/// Adds the reowned rows of a settlement to the updates and the vacated list.
Result<void, std::string> reown(const json_text::Json& rows, const json_text::Json& settlement,
                                json_text::Json& updates, json_text::Json& vacated);

}  // namespace jiv::team_spawn
