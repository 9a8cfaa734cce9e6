#pragma once
// Proof that an agent's process is (still) the one we recorded, or gone. Nothing
// is signalled or reaped on the strength of a pid alone: when a start time was
// recorded, the live process must carry the same one. Every test answers with a
// plain value; where the operating system cannot answer, each has a fixed default.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace jiv::process_proof {

/// Start times that differ by at most this much name the same process. Linux
/// derives them from the boot time, which moves when the wall clock is stepped.
inline constexpr uint64_t kStartTimeToleranceMicros = 2'000'000;

/// Start time of a live process in microseconds since the Unix epoch, or nothing
/// when it cannot be read. The one reader that every recorded `pid_start_time` comes from.
std::optional<uint64_t> process_start_time(uint32_t pid);

/// The state letter of a process ('R', 'S', 'Z' ...) as /proc/<pid>/stat shows it, or
/// nothing when it cannot be read. Read by the same reader as the start time.
std::optional<char> process_state(uint32_t pid);

/// True when two start times name the same process (within the tolerance).
bool same_start_time(uint64_t recorded, uint64_t live);

/// True when the pid is alive and, if a start time is given, started then.
bool pid_is_ours(uint32_t pid, std::optional<uint64_t> recorded_start);

/// True when the pid is alive but now belongs to a process with another start time.
bool pid_recycled(uint32_t pid, std::optional<uint64_t> recorded_start);

/// True when the pid is certainly gone or only a zombie remains.
bool pid_confirmed_dead(uint32_t pid);

/// Blocks, polling every 50 ms, until the process is confirmed dead or its pid
/// recycled (true) or the limit passes (false). Checks at least once.
bool pid_gone_within(uint32_t pid, std::optional<uint64_t> recorded_start, std::chrono::milliseconds limit);

/// The same with the pause between checks supplied (tests count the pauses).
bool pid_gone_within(uint32_t pid, std::optional<uint64_t> recorded_start, std::chrono::milliseconds limit,
                     const std::function<void(std::chrono::milliseconds)>& pause);

/// What `signal_proven` did.
enum class SignalOutcome {
  sent,         ///< the signal went to the recorded process
  not_ours,     ///< no process, no readable start time, or another start time: nothing sent
  own_lineage,  ///< the pid is this process or one of its ancestors: never signalled
  failed,       ///< the process was proven but the kernel refused the signal
};

/// True when `pid` is this process or one of its ancestors (up to 64 parent steps).
bool is_self_or_ancestor(uint32_t pid);

/// Sends `sig` only to the process that started at `recorded_start`, through a
/// pidfd pinned on it (`PinnedProcess`), so a pid the kernel hands to a new
/// process is never signalled. An unreadable start time proves nothing; this
/// process and its ancestors are refused whatever they carry.
SignalOutcome signal_proven(uint32_t pid, uint64_t recorded_start, int sig);

namespace roster_death {

/// True when signalling the pid reports that no such process exists (pid > 0).
bool pid_is_gone(int64_t pid);

}  // namespace roster_death

}  // namespace jiv::process_proof
