/*
 * Maps a driver call onto one headless Claude turn, settles how yolo and the permission mode
 * combine, and hands back the turn's output and exit code.
 */
#include "spawn/dispatch/claude_lines.h"

#include "drivers/claude_headless/headless.h"

namespace jiv::spawn_run {

SpawnOutput claude_headless_driver(const DriverCall& call) {
  claude_ask::HeadlessTurn turn;
  turn.name = call.name;
  turn.prompt = call.message;
  turn.from_name = call.from_name;
  turn.cwd = call.cwd.path;
  turn.timeout_secs = call.timeout;
  turn.model = call.model;
  // Must be copied before the yolo step, which tests it: yolo with no mode or with "" gives
  // "yolo", while yolo beside "plan" leaves "plan".
  turn.permission_mode = call.permission_mode;
  // --yolo is the operator's explicit request to skip permissions; a mode given beside it still wins.
  if (call.yolo && (!turn.permission_mode || turn.permission_mode->empty())) turn.permission_mode = "yolo";
  turn.effort = call.effort;
  turn.flags.state_dirs = call.flags.extra_dirs;
  turn.flags.harness_args = call.flags.harness_args;
  turn.flags.add_dir = call.flags.add_dir;
  turn.flags.agent = call.flags.agent;
  turn.flags.allowed_tools = call.flags.tools;
  turn.flags.disallowed_tools = call.flags.deny_tools;
  auto out = claude_ask::dispatch_claude_headless(turn);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.code};
}

}  // namespace jiv::spawn_run
