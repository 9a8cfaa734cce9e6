#pragma once
// The bounded `claude stop` child every stop path runs: captured output, a time
// bound, the child killed when the bound passes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::lifecycle_stop {

/// How a `claude stop` run ended.
struct ClaudeStopOutcome {
  enum class Kind { timed_out, start_failed, finished } kind = Kind::finished;
  std::string start_error;  ///< start_failed: the system error
  int status = 0;           ///< finished: the raw wait status
  std::string out, err;     ///< finished: the captured streams
  /// True when the child exited normally with code 0.
  bool success() const;
};

/// The bound of a stop child that names none of its own.
inline constexpr std::chrono::seconds kClaudeStopBound{15};

/// The working directory of a lifecycle child: this process's own when it can be
/// read, else `fallback` when it is a directory, else the temporary directory.
std::filesystem::path lifecycle_child_cwd(const std::filesystem::path& fallback);

/// Runs `claude stop <id>` bounded by `bound`, with CLAUDE_CONFIG_DIR set to
/// `config_dir` when one is given (else the child inherits the environment).
ClaudeStopOutcome bounded_claude_stop_in(std::chrono::seconds bound, const std::string& id,
                                         const std::optional<std::filesystem::path>& config_dir);

/// `bounded_claude_stop_in` with the 15 s bound and no configuration directory.
ClaudeStopOutcome bounded_claude_stop(const std::string& id);

}  // namespace jiv::lifecycle_stop
