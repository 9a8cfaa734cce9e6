#pragma once
// A journal's events as the health report reads them: the lines of the live
// file and the rows of the journal's store, each event once. The emitter hands
// its lines to the store and writes nothing to the file, so a fold that read
// the file alone would count nothing the emitter journaled.

#include <filesystem>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// The parsed events of `journal`: the store's rows in their order, then the
/// file's lines that the store does not hold, in file order. A line that does
/// not parse is passed over; a missing file or store gives what the other holds.
std::vector<json_text::Json> journal_events(const std::filesystem::path& journal);

}  // namespace jiv::backlog::triage_health
