#pragma once
// What a Codex rollout line's tool output says, as text.

#include <string>

#include "base/json_text/json_text.h"

namespace jiv::session_activity {

/// The payload's "output" when it is a string; the "text" parts of an "output"
/// array joined with nothing between them; empty text otherwise.
std::string codex_output_text(const json_text::Json& payload);

}  // namespace jiv::session_activity
