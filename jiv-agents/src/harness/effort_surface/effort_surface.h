#pragma once
// A harness's reasoning-effort spelling and its substrate reach, read from the
// packaged capability contract: tokens or a refusal that names the fix.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::effort_surface {

/// A refusal that the caller passes on unchanged.
struct Refusal {
  std::string text;
  std::string message() const { return text; }
};

/// The command-line tokens of an effort, or why the harness cannot take it.
using EffortAnswer = std::variant<std::vector<std::string>, Refusal>;

/// True when the packaged contract has a row of exactly that name (false when it cannot be read).
bool is_declared(std::string_view harness);

/// The `state` of the row's `spawn` feature; "unmeasured" without contract, row or feature.
std::string spawn_state(std::string_view harness);

/// The effort's tokens for the harness, or its refusal.
EffortAnswer effort_tokens(std::string_view harness, std::string_view effort);

/// Whether the harness can be started on the substrate word ("bg" reads as "thread").
bool substrate_compatible(std::string_view substrate, std::string_view harness);

/// {"effort": {"tokens"|"refusal"}, "substrate": {"compatible"}} for the request's string members.
json_text::Json compat(const json_text::Json& request);

}  // namespace jiv::effort_surface
