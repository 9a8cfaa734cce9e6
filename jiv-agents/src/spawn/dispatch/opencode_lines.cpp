#include "spawn/dispatch/opencode_lines.h"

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
  auto out = opencode_serve::dispatch_opencode_serve_inner(in, call.flags.extra_dirs);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
