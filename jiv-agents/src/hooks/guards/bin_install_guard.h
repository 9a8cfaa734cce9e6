#pragma once
// Refuses writing a locally built jiv-agents or jiv-agents-worker onto the
// deployed copies in the cargo bin directory: by a file copy, or by cargo install.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/shell_lex/lexer.h"

namespace jiv::bin_install_guard {

/// The `bin-install-guard` hook verb (strict preset only); returns the exit status.
int run();

/// The refusal for a parsed payload, or none; writes and journals nothing.
std::optional<std::string> judge(const nlohmann::ordered_json& payload);

/// The refusal for a command text, or none.
std::optional<std::string> decide(std::string_view command);

/// The refusal for one segment, given the home and the cargo bin directory.
std::optional<std::string> judge_seg(std::string_view home, std::string_view bin_dir,
                                     const lead_guard::Tokens& segment);

}  // namespace jiv::bin_install_guard
