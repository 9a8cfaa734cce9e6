/*
 * Fills the verb's process-wide clock and budget slots for one scope; destructors empty the slots
 * rather than restoring earlier contents, so nested scopes do not stack.
 */
#include "backlog/advance/testing/seams.h"

#include "backlog/advance/internal/flight.h"

namespace jiv::backlog::advance_verb::testing {

FlightClockScope::FlightClockScope(std::function<std::int64_t()> clock) {
  internal::flight_clock() = std::move(clock);
}
FlightClockScope::~FlightClockScope() { internal::flight_clock() = nullptr; }

DrainBudgetScope::DrainBudgetScope(Budget budget) {
  internal::drain_budget() = [budget] { return budget; };
}
DrainBudgetScope::~DrainBudgetScope() { internal::drain_budget() = nullptr; }

}  // namespace jiv::backlog::advance_verb::testing
