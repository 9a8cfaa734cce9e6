#pragma once
// The marks a merge close leaves outside the graph. Each is best effort: none
// undoes, blocks or delays the close.

#include <filesystem>
#include <string>

#include "backlog/drift_scan/merge_drift.h"
#include "base/result/result.h"

namespace jiv::backlog::drift_emit {

/// Writes `<dir>/<node id>.json`, the retrospective still owed for the closed
/// node; the file's path, or why it was not written.
Result<std::filesystem::path, std::string> write_retro_sentinel(const drift_scan::MergeDriftRecord& record,
                                                                const std::filesystem::path& dir);

}  // namespace jiv::backlog::drift_emit
