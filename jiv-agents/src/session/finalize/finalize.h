#pragma once
// The terminal side effects of a target session, run once when its stop
// decision ends it for good: the ledger record, the rescue of uncommitted work,
// the plan and node stamps, the handoff and postmortem, a left operator
// question, the terminal-stop marker, the run summary, auto-merge arming and the
// closing event. Each step's failure is reported and the next step still runs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::finalize {

/// The usage text, five lines without a final newline.
extern const std::string_view kFinalizeUsage;

/// Runs finalize with the words after the verb ("--state", path, "--cwd", root,
/// "--reason", termination reason, and the optional flags). 0 when finished or
/// nothing is left to do; 1 for a delivery that could not be finalized; 2 for a
/// usage error. Writes only to standard error, except the usage of help.
int run_finalize(const std::vector<std::string>& words);

/// What the project journal says of an earlier finalize of a session.
enum class PriorFinalize { none, non_ship, ship };

/// The session's `session_finalized` events in the project journal: ship when
/// one has `ship` true, non-ship when only others exist; none also when the
/// journal's store cannot be brought up to date or queried.
PriorFinalize prior_finalize_ship(const std::filesystem::path& project_events, std::string_view session_id);

/// True when the run log of `cwd` exists and the session's run there is neither
/// closed nor aborted (a run log that cannot be folded counts as open).
bool shadow_run_needs_finalize_done(const std::filesystem::path& cwd, std::string_view session_id);

/// Closes the session's run in the run log of `cwd` with `finalize_done`; true
/// when there is no run log, the run was already closed or aborted, or the
/// transition was written (a refusal is journaled in both journals).
bool record_finalize_done(const std::filesystem::path& cwd, std::string_view session_id,
                          const std::filesystem::path& project_events, const std::filesystem::path& global_events);

}  // namespace jiv::finalize
