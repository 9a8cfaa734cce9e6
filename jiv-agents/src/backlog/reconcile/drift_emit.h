#pragma once
// The marks a merge close leaves outside the graph. Each is best effort: none
// undoes, blocks or delays the close.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

/// One `review_coverage` line: the envelope's `ts` (empty without one) and its `data`.
struct CoverageRecord {
  std::string ts;
  nlohmann::ordered_json data;
};

/// The latest coverage line for the PR in one journal (the later of two equal
/// stamps), only of `repo` when given.
std::optional<CoverageRecord> scan_coverage_log(const std::filesystem::path& journal, std::int64_t pr,
                                                const std::optional<std::string>& repo);

/// The latest coverage of the PR over the record journal and the global
/// journal (`~/.jiv/events.jsonl`, only the lines of the repository at
/// `repo_dir` when its identity is known); a verdict other than "covered" wins a
/// tie between the two.
std::optional<CoverageRecord> latest_review_coverage(const std::filesystem::path& record_journal, std::int64_t pr,
                                                     const std::optional<std::filesystem::path>& repo_dir);

/// Whether a reviewer login counts as one of the bot names: a login ending in
/// "[bot]" when the name occurs in what precedes it, any other login only when
/// it is the name (both with case folded).
bool reviewer_matches(std::string_view login, const std::vector<std::string>& names);

/// Hands one escape to `jiv doctor event gate-escape`; the journal when it exited 0
/// within `limit`. An ill-formed node id starts no child.
std::optional<std::filesystem::path> gate_escape_verb(std::string_view reason, std::int64_t pr,
                                                      std::string_view node_id, std::string_view detail,
                                                      const std::filesystem::path& journal,
                                                      std::chrono::seconds limit = std::chrono::seconds(60));

/// The gate-escape check of a merged record: a latest coverage other than
/// "covered", else a required bot that never reviewed; the record journal when
/// an escape was raised.
std::optional<std::filesystem::path> emit_gate_escape_for_record(const drift_scan::MergeDriftRecord& record,
                                                                 const std::vector<std::string>& required_bots);

}  // namespace jiv::backlog::drift_emit
