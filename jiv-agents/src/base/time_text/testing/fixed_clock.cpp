/*
 * Publishes the instant kept in the object to the process-wide state.
 */
#include "base/time_text/testing/fixed_clock.h"

#include "base/time_text/internal/process_state.h"

namespace jiv::time_text::testing {

FixedClock::FixedClock(Clock::time_point t) : at_(t) { internal::set_fixed_now(at_); }

// Clears the override rather than restoring an earlier one.
FixedClock::~FixedClock() { internal::set_fixed_now(std::nullopt); }

void FixedClock::advance(Clock::duration d) {
  at_ += d;
  internal::set_fixed_now(at_);
}

}  // namespace jiv::time_text::testing
