#pragma once
// Finding the registry row that carries an expected name and session.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::team_identity {

/// {"matched": false} or {"matched": true, "index": i}; a "team-identity: …" error for a bad payload.
Result<json_text::Json, std::string> resolve(const json_text::Json& payload);

}  // namespace jiv::team_identity
