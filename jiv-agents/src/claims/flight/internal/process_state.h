#pragma once
// Process-wide state of the flights, all in one place.

#include <atomic>
#include <cstdint>

namespace jiv::single_flight::internal {

/// The sequence number of flight holders, one value per holder made: two flights of
/// one process never share a holder, so only one of them gets a key's claim.
std::atomic<std::uint64_t>& holder_seq();

/// Null outside tests. A test sets it to act in the gap between a waiter's record
/// read and its claim check, where a holder that answers and leaves must still be joined.
std::atomic<void (*)()>& after_record_miss();

}  // namespace jiv::single_flight::internal
