#pragma once
// The marks a merge close leaves outside the graph. Each is best effort: none
// undoes, blocks or delays the close.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backlog/drift_scan/merge_drift.h"
#include "base/result/result.h"

namespace jiv::backlog::drift_emit {

/// Writes `<dir>/<node id>.json`, the retrospective still owed for the closed
/// node; the file's path, or why it was not written.
Result<std::filesystem::path, std::string> write_retro_sentinel(const drift_scan::MergeDriftRecord& record,
                                                                const std::filesystem::path& dir);

/// The journal a record's events go to: the project journal of the record's
/// checkout (older checkout-kept journals moved there first), else that of the
/// current directory's space; none when neither can be found.
std::optional<std::filesystem::path> record_journal(const drift_scan::MergeDriftRecord& record);

/// Journals `session_satisfied` when the checkout's session manifest shows a
/// session in progress on exactly this record's pull request; the journal
/// written, or none (silently when the manifest does not qualify).
std::optional<std::filesystem::path> emit_session_satisfied_for_record(const drift_scan::MergeDriftRecord& record,
                                                                       std::string_view reason);

/// Journals `human_touch` for the closed node (a merge, resolved); the journal
/// written, or none.
std::optional<std::filesystem::path> emit_human_touch_for_record(const drift_scan::MergeDriftRecord& record);

}  // namespace jiv::backlog::drift_emit
