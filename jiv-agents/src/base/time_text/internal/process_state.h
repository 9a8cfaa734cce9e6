#pragma once
// Process-wide state of the clock module, all in one place: the instant a test
// has fixed "now" to, if any. Production code never sets it.

#include <optional>

#include "base/time_text/time_text.h"

namespace jiv::time_text::internal {

/// The fixed instant, or nothing when `now()` reads the system clock.
std::optional<Clock::time_point> fixed_now();

/// Fixes `now()` at `t`, or with nothing returns it to the system clock.
void set_fixed_now(std::optional<Clock::time_point> t);

}  // namespace jiv::time_text::internal
