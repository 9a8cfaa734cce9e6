#pragma once
// The per-agent lock a headless spawn or ask holds for its whole turn, so two
// commands never drive one agent at the same time: the flock'd file
// locks/{name}.lock under the agents home that every per-agent lock of the system takes.

#include <chrono>
#include <optional>
#include <string>

#include "os/file_lock/file_lock.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::turn_lock {

/// How long a turn waits for another command's hold on the same agent.
inline constexpr std::chrono::milliseconds kTurnLockWait{30000};

/// Held while the value lives.
struct TurnLock {
  file_lock::FileLock lock;
};

/// Takes the agent's lock within `wait`; none when another holder kept it, the
/// file cannot be opened, or `name` is not one safe path component.
std::optional<TurnLock> acquire(const paths::AgentsHome& home, const std::string& name,
                                std::chrono::milliseconds wait = kTurnLockWait);

/// " (held by pid {})" naming the holder when its record is readable; else the empty text.
std::string holder_note(const paths::AgentsHome& home, const std::string& name);

}  // namespace jiv::turn_lock
