#pragma once
// The captured run of an outside tool a tracker backend drives (`gh`, `curl`):
// bounded, its output decoded with replacement, a kill read as a time-out.

#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::tracker {

/// What the tool printed and how it exited.
struct ChildOutput {
  std::string out;  ///< standard output, UTF-8 (invalid bytes replaced)
  int exit_code = 0;
  std::string err;  ///< standard error, UTF-8 (invalid bytes replaced)
};

/// Why the tool gave no output to judge.
struct ChildFault {
  enum class Kind {
    Missing,   ///< the program is not on PATH
    TimedOut,  ///< killed at the deadline, killed by any signal, or exit code 137
    Failed,    ///< it could not be started or waited for otherwise
  };
  Kind kind = Kind::Failed;
  std::string text;  ///< the runner's error text (for Failed)
  std::string message() const { return text; }
};

/// Each backend waits this long for its tool.
inline constexpr unsigned kChildTimeoutSecs = 30;

/// Runs `program` with `args` in its own process group, standard input from
/// nothing, killed at `timeout_secs`.
Result<ChildOutput, ChildFault> run_child(const std::string& program, const std::vector<std::string>& args,
                                          unsigned timeout_secs = kChildTimeoutSecs);

}  // namespace jiv::tracker
