#include "spawn/dispatch/agy_line.h"

#include "drivers/agy/agy_ask.h"

namespace jiv::spawn_run {

SpawnOutput agy_headless_driver(const DriverCall& call) {
  agy_ask::OnceRequest req;
  req.name = call.name;
  req.message = call.message;
  req.from_name = call.from_name;
  req.cwd = call.cwd.path;
  req.model = call.model;
  req.effort = call.effort;
  req.add_dir = call.flags.add_dir;
  req.timeout_secs = call.timeout;
  req.harness_args = call.flags.harness_args;
  auto out = agy_ask::dispatch_agy_once_with_effort(*call.home, req);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
