#pragma once
// Process-wide state of the cross-host mail table module, all in one place.

#include <atomic>
#include <cstdint>

namespace jiv::mail_bus::internal {

/// Counts minted message ids, so two ids minted in the same nanosecond by one
/// process still hash different inputs.
std::atomic<std::uint64_t>& mint_counter();

}  // namespace jiv::mail_bus::internal
