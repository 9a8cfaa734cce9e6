#pragma once
// The pairs of teams that contest one territory, and the members they share.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::org_rivals {

/// `payload` holds `rows` (team rows with `role_scope`, `name`, `role_level`)
/// and optionally `projects` (alias to project name; without it the project
/// map of the working directory). The answer is {"pairs": [{"scope",
/// "holders"}]}, pairs in row order; "team-rivals: payload needs a rows
/// array" when `rows` is not an array.
Result<json_text::Json, std::string> resolve(const json_text::Json& payload);

}  // namespace jiv::org_rivals
