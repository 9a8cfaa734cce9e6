#pragma once
// The update's child programs: run with a time limit or to their end, their
// output through capture files in the temporary directory (never pipes, so a
// loud child never blocks), or on the caller's own terminal. No shell runs: the
// program and its arguments are passed as they are. A non-zero exit is an
// answer, not a failure; each caller judges it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::doctor_update {

/// What a finished child left: its whole output and its exit code (1 when a signal ended it).
struct RunOutput {
  std::string out;  ///< standard output; empty when it was not valid UTF-8
  std::string err;  ///< standard error; empty when it was not valid UTF-8
  int code = 0;
};

/// Runs `program` (a path, or a name found on PATH) with `args`, killing it once
/// `timeout_secs` have passed. `stdin_bytes` is its input, or the null device.
/// A failure is one line: "{path}: {error}" for a capture file, "{program}:
/// {error}" for the spawn or the wait, "{program}: timed out" at the deadline.
Result<RunOutput, std::string> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                           uint64_t timeout_secs,
                                           const std::optional<std::string>& stdin_bytes = std::nullopt);

/// Where a child runs and what it is told, for a program the caller does not trust.
struct RunPlace {
  std::string cwd;  ///< its working directory; empty keeps this process's
  /// Its whole environment ("NAME=value"); nothing passes this process's.
  std::optional<std::vector<std::string>> environment;
};

/// As `run_bounded`, the child started in `place`.
Result<RunOutput, std::string> run_bounded_in(const std::string& program, const std::vector<std::string>& args,
                                              uint64_t timeout_secs, const RunPlace& place,
                                              const std::optional<std::string>& stdin_bytes = std::nullopt);

/// As `run_bounded` with no time limit and the null device as input.
Result<RunOutput, std::string> run_captured(const std::string& program, const std::vector<std::string>& args);

/// The plain run-and-collect: `program` started with the null device as input,
/// both outputs read through pipes until it ends, with no limit and no capture
/// files; its standard output as raw bytes, or nothing when it could not start
/// or did not exit with 0.
std::optional<std::string> collect_stdout(const std::string& program, const std::vector<std::string>& args);

/// Runs `program` on this process's own standard streams and waits for it; its
/// exit code, or 1 when it could not start or a signal ended it.
int run_inherit(const std::string& program, const std::vector<std::string>& args);

/// As `run_inherit` with `variable` set to `value` for the child alone.
int run_inherit_with(const std::string& program, const std::vector<std::string>& args, const std::string& variable,
                     const std::string& value);

}  // namespace jiv::doctor_update
