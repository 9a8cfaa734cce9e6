#pragma once
// Process-wide state of the lock area, all in one place. Everything else in
// the area reads the lock files and ticket directories afresh on every call.

#include <atomic>
#include <cstdint>

namespace jiv::lock_queue::internal {

/// Breaks ties between lock tickets made in the same nanosecond by one process.
std::atomic<std::uint64_t>& ticket_seq();

}  // namespace jiv::lock_queue::internal
