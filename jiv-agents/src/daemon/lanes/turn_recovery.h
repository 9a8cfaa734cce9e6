#pragma once
// A thread's failed turns are retried by its actor; past a bound of consecutive
// failures the recovery stops: the pending retry is interrupted, so the turn's
// waiters fail, and the row reports the agent blocked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/context/context.h"
#include "daemon/lanes/codex_thread_actor.h"

namespace jiv::lanes {

/// The turn callbacks a thread's actor reports through.
struct ThreadCallbacks {
  OnDone on_done;
  OnStatus on_status;
};

/// Consecutive failed turns after which a thread's recovery stops.
inline constexpr uint32_t kMaxTurnRecoveries = 5;

/// What the bounded callbacks share with the actor they report for.
struct TurnRecovery {
  std::mutex mu;
  std::weak_ptr<CodexThreadActor> actor;  ///< set once the actor exists
  uint32_t failures = 0;                  ///< consecutive failed turns
  std::atomic<uint64_t> next_seq{1};      ///< the next inside-leg report's number
};

/// The thread's row callbacks, with the recovery bound: `max_failures` failed
/// turns in a row interrupt the actor's pending retry and write a blocked report.
ThreadCallbacks bounded_thread_callbacks(const daemon::Ctx& ctx, const std::string& name, const std::string& thread_id,
                                         const std::shared_ptr<TurnRecovery>& recovery, uint32_t max_failures);

/// The blocked report's reason.
std::string recovery_stopped_reason(uint32_t failures);

}  // namespace jiv::lanes
