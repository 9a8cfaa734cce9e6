#pragma once
// The start-up reconcile task: keeper sweep, store socket sweep, boot revival and
// one reconcile pass, each stage journaled, beside the serving main loop.

#include <functional>
#include <optional>
#include <string>

#include "daemon/context/context.h"
#include "daemon/reconcile/keeper_sweep.h"
#include "daemon/reconcile/pass.h"

namespace jiv::reconcile {

/// The stages the task runs; `live_startup_stages` gives the running system's.
struct StartupStages {
  std::function<Result<KeeperSweepReport, std::string>()> keeper_sweep;
  std::function<std::pair<size_t, size_t>()> store_sweep;
  std::function<void()> boot_revival;
  std::function<Result<PassResult, std::string>()> reconcile;
  std::function<void(uint64_t ms)> sleep_ms;
};

/// The stages over `home`, with `boot_revival` as the revival start.
StartupStages live_startup_stages(const paths::AgentsHome& home, const daemon::Emitter& emitter,
                                  std::function<void()> boot_revival);

/// JIV_AGENTS_STARTUP_RECONCILE_DELAY_MS as an unsigned decimal ("+" allowed); none otherwise.
std::optional<uint64_t> startup_delay_ms(const std::optional<std::string>& value);

/// Runs the task to its end on the calling thread.
void run_startup_reconcile(const daemon::Emitter& emitter, const StartupStages& stages);

/// Starts the task on a detached thread; a thread that cannot start is reported on stderr.
void start_startup_reconcile(const paths::AgentsHome& home, const daemon::Emitter& emitter,
                             std::function<void()> boot_revival);

}  // namespace jiv::reconcile
