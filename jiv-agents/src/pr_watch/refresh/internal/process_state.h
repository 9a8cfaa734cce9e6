#pragma once
// Process-wide state of the watcher's bounce.

#include <atomic>
#include <chrono>
#include <functional>

namespace jiv::pr_watch::refresh::internal {

/// The launchctl calls answered from the scripted results so far: each takes
/// the entry at its index, so results are consumed in call order across threads.
inline std::atomic<std::uint64_t> launchctl_call{0};

/// The limit of each child run (launchctl, ps), 10 s. Kept so the area's own
/// tests can kill a hanging child after a moment; nothing else changes it.
inline std::atomic<long long> child_limit_ms{10'000};

/// How the bootstrap retries wait; tests record the pauses instead of sleeping.
inline std::function<void(std::chrono::milliseconds)> pause;

}  // namespace jiv::pr_watch::refresh::internal
