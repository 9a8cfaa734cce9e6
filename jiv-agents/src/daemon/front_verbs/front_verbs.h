#pragma once
// The four front-end verbs the daemon relies on. Three run through the `jiv`
// program, which hands verbs it does not serve to the front end; the mail hold
// release runs through the front end's own program. Each is a bounded child:
// a verb that hangs is killed with its process group and counts as no answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home/paths/paths.h"

namespace jiv::front_verbs {

/// Time limits, in seconds, of the four runs.
inline constexpr uint64_t kCodexSessionSecs = 20;
inline constexpr uint64_t kStaleEscalateSecs = 120;
inline constexpr uint64_t kWorktreeCleanupSecs = 600;
inline constexpr uint64_t kHoldReleaseSecs = 60;

/// What a run left: its exit code (none when it could not start or was killed) and its output.
struct RunOutput {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

/// The Codex session id the process `pid` runs: exit 0 and a "session_id=<id>" line; else none.
std::optional<std::string> codex_session_for_pid(uint32_t pid);

/// The stale-work escalation's answer.
struct StaleEscalation {
  uint64_t stale_count = 0;
  int64_t oldest_h = 0;
  std::string outcome;
};

/// The stale-work escalation's standard output (decoded leniently) when it
/// started and exited 0; none when it could not start, failed or overran its limit.
std::optional<std::string> stale_escalate_output();

/// The summary of an escalation's output: the first line that begins with "{"
/// after its leading white space decides alone; none when it is missing, is
/// not JSON or lacks a non-negative `stale_count`, an integer `oldest_h` or a
/// text `outcome`.
std::optional<StaleEscalation> read_stale_summary(std::string_view output);

/// Escalates stale work: `read_stale_summary` of `stale_escalate_output`.
std::optional<StaleEscalation> stale_escalate();

/// The merged-worktree clean-up, run in `repo` with the agents home set; `apply` archives.
RunOutput worktree_cleanup(const std::filesystem::path& repo, const paths::AgentsHome& home, bool apply);

/// Starts the release of a session's mail hold and returns at once; output is discarded.
void start_mail_hold_release(const std::string& handle);

}  // namespace jiv::front_verbs
