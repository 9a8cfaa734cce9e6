#pragma once
// Small helpers that fill or judge single values of registry rows and of the
// records written around them. None touches the store or keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::state {

/// The launch account of a new Claude session: JIV_LAUNCH_ACCOUNT when non-empty,
/// nothing when CLAUDE_CONFIG_DIR is set, else "default".
std::optional<std::string> launch_account_from_env();

/// Where the launch account came from: "caller" or "config"; nothing for "default" or no account.
std::optional<std::string> launch_account_source_from_env();

/// "match", "substituted" or "unknown": whether the observed model is the requested one.
std::string model_substitution(const std::optional<std::string>& requested,
                               const std::optional<json_text::Json>& observed);

/// The running command's own text: the program's file name and up to five more
/// arguments, joined by spaces, cut to 200 characters.
std::string invocation_verb();

/// `invocation_verb` for an explicit argument list (the first element the program path).
std::string invocation_verb_of(const std::vector<std::string>& argv);

}  // namespace jiv::state
