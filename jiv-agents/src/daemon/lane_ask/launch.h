#pragma once
// The one step of a resume that reaches outside: opening a connection to the
// Codex app-server. Tests hand in their own app-server's socket.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/lane_ask/thread_resume.h"
#include "daemon/lanes/lane_thread.h"
#include "daemon/lanes/turn_recovery.h"

namespace jiv::lane_ask::internal {

/// Opens an initialized connection for a thread that works in `cwd`.
using ThreadLauncher = std::function<Result<lanes::LaneThread, std::string>(const std::filesystem::path& cwd)>;

/// The daemon's launcher: the shared app-server daemon, ensured, then connected to.
ThreadLauncher default_launcher();

/// `ensure_codex_thread_handle` with the connection opened by `launch`, and the
/// new actor's recovery stopped after `max_turn_failures` failed turns in a row.
Result<ActorPtr, std::string> ensure_codex_thread_handle_with(const daemon::Ctx& ctx, const state::RegistryEntry& row,
                                                              const ThreadLauncher& launch,
                                                              uint32_t max_turn_failures = lanes::kMaxTurnRecoveries);

/// The recovery task's body with the connections opened by `launch`.
void recover_codex_threads_with(const daemon::Ctx& ctx, const ThreadLauncher& launch);

}  // namespace jiv::lane_ask::internal
