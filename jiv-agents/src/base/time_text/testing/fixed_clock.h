#pragma once
// Fixes the clock module's "now" for one scope; the system clock comes back when
// the scope ends.

#include "base/time_text/time_text.h"

namespace jiv::time_text::testing {

class FixedClock {
 public:
  explicit FixedClock(Clock::time_point t);
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  ~FixedClock();

  /// Moves the fixed instant by `d` (which may be negative).
  void advance(Clock::duration d);

 private:
  Clock::time_point at_;
};

}  // namespace jiv::time_text::testing
