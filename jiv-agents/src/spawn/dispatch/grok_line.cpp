/*
 * Fills a one-shot Grok request from a driver call, runs it under the caller's home, and returns
 * its output and exit code.
 */
#include "spawn/dispatch/grok_line.h"

#include "drivers/grok/grok_ask.h"

namespace jiv::spawn_run {

SpawnOutput grok_headless_driver(const DriverCall& call) {
  grok_ask::OnceRequest req;
  req.name = call.name;
  req.prompt = call.message;
  req.from_name = call.from_name;
  req.cwd = call.cwd.path;
  req.model = call.model;
  req.effort = call.effort;
  req.permission_mode = call.permission_mode;
  req.yolo = call.yolo;
  // When the call has no timeout, the request keeps its own default.
  if (call.timeout) req.timeout = std::chrono::seconds(*call.timeout);
  req.passthrough = call.flags.harness_args;
  auto out = grok_ask::dispatch_grok_once(*call.home, req);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
