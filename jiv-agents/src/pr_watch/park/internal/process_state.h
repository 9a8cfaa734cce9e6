#pragma once
// Process-wide state of the parked-PR writers.

#include <atomic>
#include <chrono>

namespace jiv::pr_park::internal {

/// How long a writer waits for a state document's lock, in milliseconds. Kept
/// so the area's own tests can hold a lock past a short wait instead of 30 s;
/// nothing else changes it.
inline std::atomic<long long> lock_wait_ms{30'000};

}  // namespace jiv::pr_park::internal
