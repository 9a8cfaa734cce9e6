#pragma once
// How the terminal client runs one of its own verbs off the attach loop: the
// program as an argument vector (no shell, no splitting), extra variables on
// top of the inherited environment, standard input on the null device, both
// outputs collected (each kept to a cap), and a time limit past which the child
// is killed. The start goes through the admission-aware spawn, so the child is
// counted in the census while it lives. Every end is a value, never raised.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace jiv::process_admission {

/// What a side-command run ended in.
struct SideTimedOut {
  bool operator==(const SideTimedOut&) const = default;
};
struct SideSpawnFailed {
  std::string error;  ///< the start failure's display text
  bool operator==(const SideSpawnFailed&) const = default;
};
struct SideExited {
  int status = 0;  ///< the raw wait status
  std::string out, err;
  /// True when the child exited with code 0.
  bool success() const;
  /// The exit code, or -1 when the child was ended by a signal.
  int exit_code() const;
  bool operator==(const SideExited&) const = default;
};
using SideOutcome = std::variant<SideTimedOut, SideSpawnFailed, SideExited>;

/// The bytes kept of each output stream of a side command.
inline constexpr std::size_t kSideKeepBytes = 8u << 20;

/// Runs `program` with `args` and the `env` pairs set over the inherited
/// environment, for at most `limit` counted from the call.
SideOutcome run_side_command(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             std::chrono::milliseconds limit);

}  // namespace jiv::process_admission
