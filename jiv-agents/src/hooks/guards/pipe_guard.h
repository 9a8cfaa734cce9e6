#pragma once
// Refuses shell commands whose output or exit status misleads the agent that
// reads it: `$?` after a pipeline without pipefail, `timeout` feeding a pipe,
// a count-or-existence listing cut short, and the bare `backlog` program.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/shell_lex/lexer.h"

namespace jiv::pipe_guard {

/// The `pipe-guard` hook verb; returns the exit status.
int run();

/// The refusal for a parsed payload, or none; writes and journals nothing.
std::optional<std::string> judge(const nlohmann::ordered_json& payload);

/// The refusal for a command text, or none.
std::optional<std::string> decide(std::string_view command);

/// The refusal for one segment; `remembered` is the last pipeline, updated here.
std::optional<std::string> judge_segment(const lead_guard::Tokens& segment, lead_guard::Tokens& remembered,
                                         bool pipefail);

}  // namespace jiv::pipe_guard
