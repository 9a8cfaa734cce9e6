/*
 * Copies a driver call field by field into a request for the background Claude driver, runs it,
 * and moves the captured text and exit code into the driver table's result type.
 */
#include "spawn/dispatch/claude_bg_line.h"

#include "drivers/claude_bg/bg_spawn.h"

namespace jiv::spawn_run {

SpawnOutput claude_bg_driver(const DriverCall& call) {
  claude_ask::SpawnRequest req;
  // Dereferenced without a check, so the caller must have set home.
  req.agents_home = *call.home;
  req.claude_home = claude_ask::ClaudeHome::from_env();
  req.name = call.name;
  req.message = call.message;
  req.from_name = call.from_name;
  req.cwd = call.cwd.path;
  req.show_cwd = call.cwd.redirected;
  // Passed on beside the permission mode as given; no precedence between the two is settled here.
  req.yolo = call.yolo;
  req.timeout_secs = call.timeout;
  req.model = call.model;
  req.permission_mode = call.permission_mode;
  req.effort = call.effort;
  req.flags.state_dirs = call.flags.extra_dirs;
  req.flags.harness_args = call.flags.harness_args;
  req.flags.add_dir = call.flags.add_dir;
  req.flags.agent = call.flags.agent;
  req.flags.allowed_tools = call.flags.tools;
  req.flags.disallowed_tools = call.flags.deny_tools;
  auto out = claude_ask::run_claude_bg_spawn(req);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
