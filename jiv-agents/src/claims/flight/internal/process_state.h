#pragma once
// Process-wide state of the flights, all in one place.

#include <atomic>
#include <cstdint>

namespace jiv::single_flight::internal {

/// The sequence number of flight holders, one value per holder made: two flights of
/// one process never share a holder, so only one of them gets a key's claim.
std::atomic<std::uint64_t>& holder_seq();

}  // namespace jiv::single_flight::internal
