#pragma once
// The arms' process-wide state: each arm's table line runs its body with the
// daemon's context alone, so what an arm keeps from one run to the next lives here.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/arms/lease_heartbeat.h"
#include "daemon/arms/mail_arm.h"

namespace jiv::daemon_arms::state {

/// Whether a broken remote store setting was printed: one line per process per arm.
inline std::atomic<bool> lease_heartbeat_warned{false};
inline std::atomic<bool> backlog_share_warned{false};
inline std::atomic<bool> mail_arm_warned{false};

/// The claims the lease heartbeat renewed last; in memory only, so a restarted
/// daemon reports a loss only of claims it renewed itself.
inline lease_heartbeat::HeldMap lease_held;

/// The mail arm's last beat start: its line runs every tick and paces itself
/// by the interval it reads each time.
inline mail_arm::Pace mail_pace;
/// The one attempt at the mail table per process; a failure ends every beat after it.
inline mail_arm::TableOnce mail_table;

}  // namespace jiv::daemon_arms::state
