#pragma once
// Which processes belong to a background Claude session, and whether a pid is
// still the process that started at a recorded time: the proof every signal
// of a Claude stop rests on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "drivers/claude/supervisor_roster.h"
#include "os/census/census.h"

namespace jiv::daemon::claude_stop {

/// One process of the session: its pid and its start time (microseconds since the epoch).
struct Target {
  uint32_t pid = 0;
  uint64_t start = 0;
  bool operator==(const Target&) const = default;
};

/// Reads a process's start time; nothing when it cannot.
using StartTimeReader = std::function<std::optional<uint64_t>(uint32_t pid)>;

/// The session's targets from a roster and a process table: the one roster
/// worker that names the session (by `harness_session_id` exactly when given,
/// else by the stop id against the session id before its first "-"), its
/// children, then its further descendants; or the reason no proof can be made.
Result<std::vector<Target>, std::string> capture_target(const claude_roster::ClaudeRoster& roster,
                                                        const std::vector<census::ProcessRow>& table,
                                                        const std::string& stop_id,
                                                        const std::optional<std::string>& harness_session_id,
                                                        const StartTimeReader& start_time);

/// `capture_target` over the default roster, the live process table and the kernel's start times.
Result<std::vector<Target>, std::string> prove_target(const std::string& stop_id,
                                                      const std::optional<std::string>& harness_session_id);

/// True when the pid is alive, may be signalled, is not this process or one of
/// its ancestors, and carries exactly the recorded start time.
bool proved_ours(uint32_t pid, uint64_t start);

}  // namespace jiv::daemon::claude_stop
