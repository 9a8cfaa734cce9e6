#pragma once
// The health history: one JSON line per check run (and per maintenance run),
// pruned by age on every append, and read back for the trend. Appends are
// serialised by a lock beside the file and land through a rename, so readers
// see the old history or the new one whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// `JIV_HEALTH_HISTORY` when set and not empty, else the configuration's
/// `history.path` when a non-empty text, else the state root's
/// `history/health-history.jsonl`; nothing without a state root.
std::optional<std::filesystem::path> history_path(const json_text::Json& config);

/// Appends one record (`timestamp`, `scope`, `report`, `breaches`) after the kept
/// records younger than `retain_days`; never fails towards the caller (problems
/// go to stderr as one line each).
void append_history(const json_text::Json& report, const std::vector<json_text::Json>& breaches,
                    const std::filesystem::path& path, uint64_t retain_days);

/// The records of the last `days` days (future ones too), newest first by their
/// stamp text; empty when the file cannot be read.
std::vector<json_text::Json> read_history(const std::filesystem::path& path, int64_t days);

/// The trend of the five headline metrics between the oldest and the newest
/// complete snapshot of `records` (newest first); empty without one.
json_text::Json summarize_trend(const std::vector<json_text::Json>& records);

}  // namespace jiv::backlog::triage_health
