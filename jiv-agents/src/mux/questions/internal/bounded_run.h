#pragma once
// The one way this area runs a child: the client's side-command run, stdin
// empty, the client's environment and directory, killed past its bound.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace jiv::needs_overlay::internal {

/// A run's end: timed out, not started (or not waited for), or exited with its outputs.
struct Ran {
  bool timed_out = false;
  std::optional<std::string> error;
  int status = 0;  ///< the raw wait status
  std::string out, err;
};

/// Runs `program` with `args` for at most `bound`.
Ran run_bounded(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound);
/// True when the run exited with status 0.
bool exited_zero(const Ran& r);

}  // namespace jiv::needs_overlay::internal
