#pragma once
// Process-wide state of the interactive install.

#include <atomic>
#include <chrono>
#include <functional>

namespace jiv::pr_watch::install::internal {

/// The limit of each launchctl and ps run, 10 s. Kept so the area's own tests
/// can kill a hanging launchctl after a moment; nothing else changes it.
inline std::atomic<long long> child_limit_ms{10'000};

/// How the bootstrap retries wait; tests record the pauses instead of sleeping.
inline std::function<void(std::chrono::milliseconds)> pause;

}  // namespace jiv::pr_watch::install::internal
