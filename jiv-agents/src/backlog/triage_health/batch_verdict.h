#pragma once
// The batch-lane verdict of the health report: what the project's journal
// says shipped batches saved against what abandoned batches lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// The counters the verdict is drawn from.
struct BatchTally {
  int64_t shipped = 0, abandoned = 0, saved = 0, lost = 0;
};

/// Counts the batch events among `events` (any other event counts nothing).
BatchTally tally_batches(const std::vector<json_text::Json>& events);

/// "disable-batching", "keep-v1" or "build-wave4"; nothing when no batch was counted.
std::optional<std::string> batch_verdict_of(const BatchTally& t);

/// The project root whose `.jiv/events.jsonl` the verdict reads: the project's
/// configured root when one is given and known, else the main checkout of the
/// working directory, else the working directory; nothing when that cannot be read.
std::optional<std::filesystem::path> batch_project_root(const std::optional<std::string>& project);

/// `batch_verdict`: the verdict over the project journal; nothing without one.
std::optional<std::string> batch_verdict(const std::optional<std::string>& project);

}  // namespace jiv::backlog::triage_health
