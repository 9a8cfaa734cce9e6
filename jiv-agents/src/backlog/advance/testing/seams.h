#pragma once
// Test seams of the advance verb: the clock its lease renewal reads and the
// budget its drains see, for one scope each.

#include <cstdint>
#include <functional>

#include "backlog/advance/caps.h"

namespace jiv::backlog::advance_verb::testing {

/// For one scope: the lease renewal reads `clock` (ms since the epoch).
class FlightClockScope {
 public:
  explicit FlightClockScope(std::function<std::int64_t()> clock);
  ~FlightClockScope();
  FlightClockScope(const FlightClockScope&) = delete;
  FlightClockScope& operator=(const FlightClockScope&) = delete;
};

/// For one scope: the verb's drains see `budget` instead of the spawn gate's probe.
class DrainBudgetScope {
 public:
  explicit DrainBudgetScope(Budget budget);
  ~DrainBudgetScope();
  DrainBudgetScope(const DrainBudgetScope&) = delete;
  DrainBudgetScope& operator=(const DrainBudgetScope&) = delete;
};

}  // namespace jiv::backlog::advance_verb::testing
