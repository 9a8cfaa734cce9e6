/*
 * Turns one bounded run of `gh` into a short status text for the caller's receipt. A failed start
 * is told first, then a timeout, then the exit code, because a run that never began has no exit to
 * read.
 */
#include "merge/holds/disarm.h"

#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::merge_hold {

std::string disarm_automerge(std::uint64_t pr, const std::optional<std::filesystem::path>& cwd,
                             std::uint64_t limit_secs) {
  bounded_cmd::Command cmd("gh", {"pr", "merge", std::to_string(pr), "--disable-auto"});
  if (cwd) cmd.cwd = *cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!run) return "failed: " + run.error().message();
  if (run->timed_out) return "failed: gh timed out after " + std::to_string(limit_secs) + "s";
  if (run->success()) return "issued";
  return "failed: gh exited " + std::to_string(run->exit_code().value_or(-1));
}

}  // namespace jiv::merge_hold
