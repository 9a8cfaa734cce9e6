/*
 * Runs one Gemini turn from a driver call and moves its output and exit code into the table's
 * result.
 */
#include "spawn/dispatch/gemini_line.h"

#include "drivers/gemini/gemini_dispatch.h"

namespace jiv::spawn_run {

SpawnOutput gemini_headless_driver(const DriverCall& call) {
  gemini_ask::Timeout timeout;
  // Without a timeout in the call the value stays as constructed, not zero seconds.
  if (call.timeout) timeout = std::chrono::seconds(*call.timeout);
  auto out = gemini_ask::dispatch_gemini_once(*call.home, call.name, call.message, call.from_name, call.cwd.path,
                                              call.yolo, timeout, call.model);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
