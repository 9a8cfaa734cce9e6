#pragma once
// The work phase a spawn opens, read from the verb its first message starts with
// (/review, /jiv:review and $jiv:review all name the verb review).

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::spawn_phase {

/// The request's "message" when it is a string, else none.
std::optional<std::string> params_seed(const json_text::Json& params);

/// The phase of the verb the text's first word names, or none.
std::optional<std::string> seed_phase(std::string_view seed);

/// The verb a word spells (/verb, /jiv:verb, $jiv:verb), or none.
std::optional<std::string> verb_of_token(std::string_view word);

}  // namespace jiv::spawn_phase
