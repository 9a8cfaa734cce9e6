#pragma once
// A journal's events as the health report reads them: the lines of the live
// file and the rows of the journal's store, each event once. The emitter hands
// its lines to the store and writes nothing to the file, so a fold that read
// the file alone would count nothing the emitter journaled.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// The parsed events of `journal`: the store's rows in their order, then the
/// file's lines that the store does not hold, in file order. A line that does
/// not parse is passed over; a missing file or store gives what the other holds.
std::vector<json_text::Json> journal_events(const std::filesystem::path& journal);

/// The canonical journal: `.jiv/events.jsonl` under the intake repository root
/// of the working directory; nothing when that directory cannot be read. The
/// file itself is not looked at.
std::optional<std::filesystem::path> canonical_events_path();

/// The report's `triage_metrics` and `routing`, folded over the same events.
struct JournalFolds {
  std::optional<json_text::Json> triage_metrics, routing;
};
/// Both folds over `events` (the canonical journal's, in order).
JournalFolds journal_folds(const std::vector<json_text::Json>& events);

}  // namespace jiv::backlog::triage_health
