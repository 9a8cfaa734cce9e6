#pragma once
// The single-flight lease's length, lowered by tests alone.

#include <cstdint>

namespace jiv::backlog::advance_verb::internal {

/// The lease's time to live in ms: 30 minutes unless a test lowered it.
std::int64_t& flight_ttl_ms();

}  // namespace jiv::backlog::advance_verb::internal
