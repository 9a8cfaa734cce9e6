#pragma once
// The clock the single-flight lease is timed by and the drain's budget, set by tests alone.

#include <cstdint>
#include <functional>

#include "backlog/advance/caps.h"

namespace jiv::backlog::advance_verb::internal {

/// The clock of the lease's renewal in ms since the epoch; empty: the system clock.
std::function<std::int64_t()>& flight_clock();
/// The verb's drain budget when a test set one; empty: the spawn gate's probe.
std::function<Budget()>& drain_budget();

}  // namespace jiv::backlog::advance_verb::internal
