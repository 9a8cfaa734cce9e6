#pragma once
// The evals section of the health report: the evals summary of the last week,
// cut down to the members the report shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// The evals window the report asks for, in days.
inline constexpr int64_t kEvalsWindowDays = 7;

/// The evals history file for the working directory `cwd`: the configured
/// `paths.evals_history` when it is a non-empty text, else the state root's
/// `history/evals-history.jsonl`; nothing without a state root or when the
/// path is not UTF-8.
std::optional<std::string> evals_history_path(const std::filesystem::path& cwd);

/// `evals` from a summary: its eight members in order, or nothing when the
/// summary counted no rows.
std::optional<json_text::Json> evals_from_summary(const json_text::Json& summary);

/// The `evals` member of the report at `now_ms`, or nothing.
std::optional<json_text::Json> evals_section(int64_t now_ms);

}  // namespace jiv::backlog::triage_health
