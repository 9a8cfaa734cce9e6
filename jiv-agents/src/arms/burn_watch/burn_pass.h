#pragma once
// The burn watch pass. Every 15 minutes each worker in an open `execute` phase
// of a backlog node, with a live registry row and a working directory, has its
// progress (HEAD, commit count, the node's touch) measured against its spend;
// one burning without progress is woken up to three times, then escalated to
// the operator as a fleet task that progress (or the session leaving the
// scope) closes again. The owner notes ride along in the same pass.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "arms/burn_watch/burn_state.h"
#include "arms/burn_watch/owner_notes.h"

namespace jiv::daemon {
struct Ctx;
struct Emitter;
}  // namespace jiv::daemon

namespace jiv::burn_watch::arm {

inline constexpr std::chrono::seconds kPeriod{900};

/// Whether the Claude listing shows the session (its id up to the first "-")
/// in state "working"; false when the listing is unknown or has no such row.
bool claude_busy(const std::string& session);

/// What a pass reaches outside its stores; every git, gh and jiv command goes
/// through `notes.run`.
struct PassDeps {
  NoteDeps notes;
  std::function<bool(const std::string& session)> busy = claude_busy;
};

/// The running system's.
PassDeps live_pass_deps();

/// One whole pass over the agents home at `now` (Unix seconds); every failure
/// stays inside it.
void run_pass(const std::filesystem::path& agents_home, const daemon::Emitter& emitter, const PassDeps& deps,
              double spend_threshold, std::int64_t now, std::int64_t idle_threshold,
              const std::filesystem::path& config_dir, const BurnThresholds& thresholds);

/// The arm's body on the blocking pool: the settings of the daemon's
/// directory, then one pass unless `burn_watch.enabled` is false.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::burn_watch::arm
