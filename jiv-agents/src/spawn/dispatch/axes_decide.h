#pragma once
// The axes decision of a spawn: which configured values (route, account, model,
// effort, substrate, permission mode, pane group, harness-arguments bundle) join
// the argv as flags and which are skipped, with why. A pure function of one JSON
// payload; the composition stages and the spawn-axes door share it.

#include <string>
#include <string_view>
#include <utility>

#include "base/json_text/json_text.h"

namespace jiv::spawn_axes {

/// The quoted literal of a text for human messages: Python's string repr, except
/// that quote characters inside the text are never escaped.
std::string repr(std::string_view text);

/// The (value, rung) of the axis record stored under `name`; empty texts for what is missing.
std::pair<std::string, std::string> axis(const json_text::Json& payload, std::string_view name);

/// The decision for every axis the payload fills; never fails.
json_text::Json decide(const json_text::Json& payload);

}  // namespace jiv::spawn_axes
