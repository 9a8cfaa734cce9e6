#pragma once
// Process liveness as the lock files of the system judge it.

#include <cstdint>
#include <optional>

namespace jiv::agent_lock {

/// Whether process `pid` is gone: out of range, no such process, a zombie, or a
/// different process now wearing the pid (its start time, in microseconds since
/// the epoch as `process_proof::process_start_time` reads it, differs from `start_us`).
/// A process we may not inspect is alive.
bool pid_is_gone(std::uint64_t pid, std::optional<std::int64_t> start_us);

/// True when signal 0 to `pid` fails for any reason but lack of permission
/// (and for pids that cannot name a process: 0 or above 2147483647).
bool signal_says_dead(std::uint64_t pid);

}  // namespace jiv::agent_lock
