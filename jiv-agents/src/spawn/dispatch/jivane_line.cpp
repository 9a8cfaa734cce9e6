/*
 * Runs one turn of the native harness and moves its output into the table's result.
 */
#include "spawn/dispatch/jivane_line.h"

#include "drivers/jivane/jivane_harness.h"

namespace jiv::spawn_run {

SpawnOutput jivane_headless_driver(const DriverCall& call) {
  // Used when the call carries no parameters, so the harness receives an empty object.
  static const Json kNoParams = Json::object();
  auto out = jivane_harness::dispatch_once(*call.home, call.name, call.message, call.from_name, call.cwd.path,
                                           call.model, call.timeout, call.params ? *call.params : kNoParams);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
