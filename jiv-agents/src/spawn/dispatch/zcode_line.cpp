/*
 * Turns a spawn driver call into one zcode dispatch: a timeout in seconds becomes nanoseconds, an
 * absent one stays absent, and the dispatch's texts and exit code are moved into the result.
 */
#include "spawn/dispatch/zcode_line.h"

#include "drivers/zcode/zcode_ask.h"

namespace jiv::spawn_run {

SpawnOutput zcode_headless_driver(const DriverCall& call) {
  std::optional<std::chrono::nanoseconds> timeout;
  if (call.timeout) timeout = std::chrono::seconds(*call.timeout);
  auto out = zcode_ask::dispatch_zcode_once(*call.home, call.name, call.message, call.from_name, call.cwd.path,
                                            call.yolo, call.permission_mode, timeout, call.flags.harness_args,
                                            call.node);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
