#pragma once
// After a daemon start every Codex thread agent has lost its actor while its
// app-server thread lives on: one background task reopens each that has not
// ended, marking its row live, or orphaned when the reopen is refused.

#include <memory>

#include "daemon/context/context.h"

namespace jiv::lane_ask {

/// Starts the recovery task beside the request server and returns at once.
void schedule_codex_thread_recovery(std::shared_ptr<const daemon::Ctx> ctx);

/// The recovery task's body, run where it is called (the task runs this).
void recover_codex_threads(const daemon::Ctx& ctx);

}  // namespace jiv::lane_ask
