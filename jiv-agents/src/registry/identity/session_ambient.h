#pragma once
// Which harness session the calling process runs inside, from evidence its own
// environment cannot fake alone: a live session stamp, else the nearest harness
// process among its ancestors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::census {
struct ProcessRow;
}

namespace jiv::spawn_context {

/// The harness session found for a process: the harness process's pid and the harness name, either possibly absent.
struct AmbientSession {
  bool found = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> harness;
};

/// True when JIV_SESSION_PID names a process that exists (signal 0 succeeds or fails with EPERM).
bool stamp_pid_is_live();

/// The harness that JIV_SESSION_HARNESS stamps, while the pid stamp is live and the name is a stamp harness word.
std::optional<std::string> stamp_pair_harness();

/// The harness a command line runs: "claude" when its first word contains it, else
/// the first or second word (last path part, or its last dotted part) when it is a harness word.
std::optional<std::string> harness_name_of_command(std::string_view command);

/// The harness session of the process `pid`: a live stamp pair wins; otherwise the
/// nearest ancestor from `pid` itself (at most 25 rows) whose command names a harness.
AmbientSession session_identity_ambient(std::uint32_t pid);

}  // namespace jiv::spawn_context
