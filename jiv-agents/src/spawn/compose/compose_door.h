#pragma once
// The "compose" kind of the spawn-overlay door: gather, compose, answer.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::spawn_compose {

/// The answer's JSON form for a composition request payload; never an error.
Result<json_text::Json, std::string> compose_kind(const json_text::Json& payload);

}  // namespace jiv::spawn_compose
