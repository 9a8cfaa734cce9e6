/*
 * Adapts two kinds of OpenCode spawn to the shared driver signature: both unpack a DriverCall, run
 * their own backend, and move its stdout, stderr and exit code into a SpawnOutput.
 */
#include "spawn/dispatch/opencode_lines.h"

#include "drivers/opencode/opencode_once.h"
#include "drivers/opencode/serve_sessions.h"

namespace jiv::spawn_run {

SpawnOutput opencode_thread_driver(const DriverCall& call) {
  opencode_serve::SpawnInputs in;
  in.home = call.home->path();
  in.name = call.name;
  in.prompt = call.message;
  in.from_name = call.from_name;
  in.cwd = call.cwd.path.string();
  in.model = call.model;
  in.effort = call.effort;
  in.node = call.node;
  // The call's timeout and harness arguments are not passed on here, while the headless driver
  // passes both but no node.
  auto out = opencode_serve::dispatch_opencode_serve_inner(in, call.flags.extra_dirs);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

SpawnOutput opencode_headless_driver(const DriverCall& call) {
  // Stays empty when the call sets no timeout, so the backend can tell "no limit given" from zero
  // seconds.
  std::optional<std::chrono::seconds> timeout;
  if (call.timeout) timeout = std::chrono::seconds(*call.timeout);
  auto out = opencode_ask::dispatch_opencode_once(*call.home, call.name, call.message, call.from_name, call.cwd.path,
                                                  timeout, call.model, call.effort, call.flags.harness_args);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
