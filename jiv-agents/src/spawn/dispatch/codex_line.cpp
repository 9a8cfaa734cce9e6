/*
 * Makes sure the Codex daemon is up, runs one exchange, and adds the daemon's receipt to the
 * output when there is one.
 */
#include "spawn/dispatch/codex_line.h"

#include <cstdio>

#include "drivers/codex/codex_daemon.h"
#include "drivers/codex_exec/codex_once.h"

namespace jiv::spawn_run {

SpawnOutput codex_headless_driver(const DriverCall& call) {
  // Stays empty when the ensure step fails; the exchange then still runs and only the receipt is
  // left out.
  std::optional<harness_daemon::DaemonReceipt> receipt;
  if (auto ensured = codex_daemon::ensure_codex_daemon())
    receipt = ensured->receipt;
  else
    std::fprintf(stderr, "spawn: harness=codex daemon-ensure degraded: %s\n", ensured.error().message().c_str());
  std::optional<std::chrono::seconds> timeout;
  if (call.timeout) timeout = std::chrono::seconds(*call.timeout);
  auto out =
      codex_ask::dispatch_codex_once(*call.home, call.name, call.message, call.from_name, call.cwd.path, call.yolo,
                                     timeout, call.model, call.effort, call.flags.add_dir, call.flags.harness_args);
  // Has to come before the return, which moves the strings out of the result.
  if (receipt) codex_ask::append_daemon_receipt(out, *receipt);
  return {std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code};
}

}  // namespace jiv::spawn_run
