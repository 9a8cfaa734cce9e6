/*
 * Starts one stop child, waits for it under a deadline and folds whatever happened into a
 * ClaudeStopOutcome. Callers should look at `kind` before the other fields, since the status and
 * streams are filled in only for a child that finished.
 */
#include "resume/wake/claude_stop_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include "drivers/claude/claude_program.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::lifecycle_stop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool ClaudeStopOutcome::success() const {
  // The kind is tested first because `status` stays 0 for a timeout or failed start, and 0 alone
  // would read as a normal exit with code 0.
  return kind == Kind::finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path lifecycle_child_cwd(const fs::path& fallback) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  if (fs::is_directory(fallback, ec)) return fallback;
  return fs::temp_directory_path(ec);
}

ClaudeStopOutcome bounded_claude_stop_in(std::chrono::seconds bound, const std::string& id,
                                         const std::optional<fs::path>& config_dir) {
  bounded_cmd::Command cmd(claude_program::program(), {"stop", id});
  cmd.cwd = lifecycle_child_cwd(paths::AgentsHome::from_env().path());
  if (config_dir) cmd.env["CLAUDE_CONFIG_DIR"] = config_dir->string();
  // Fixed before the child is started, so time spent starting it counts against the bound too.
  auto deadline = Clock::now() + bound;
  auto out = bounded_cmd::output_until(std::move(cmd), deadline);
  ClaudeStopOutcome o;
  if (!out) {
    o.kind = ClaudeStopOutcome::Kind::start_failed;
    o.start_error = out.error().message();
    return o;
  }
  // The runner kills the child at the deadline; a kill at or after it is the bound's.
  if (out->signal() == SIGKILL && Clock::now() >= deadline) {
    o.kind = ClaudeStopOutcome::Kind::timed_out;
    return o;
  }
  o.status = out->status;
  o.out = std::move(out->out);
  o.err = std::move(out->err);
  return o;
}

ClaudeStopOutcome bounded_claude_stop(const std::string& id) {
  return bounded_claude_stop_in(kClaudeStopBound, id, std::nullopt);
}

}  // namespace jiv::lifecycle_stop
