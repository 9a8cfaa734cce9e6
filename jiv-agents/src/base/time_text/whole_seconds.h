#pragma once
// Real-number seconds (a transcript's times, ages between them) as whole
// seconds, for the readers that count in whole seconds.

#include <cmath>
#include <cstdint>
#include <limits>

namespace jiv::time_text {

/// `secs` truncated toward zero, saturating at the 64-bit range; 0 for not-a-number.
inline std::int64_t whole_seconds(double secs) {
  if (std::isnan(secs)) return 0;
  if (secs >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (secs <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(secs);
}

}  // namespace jiv::time_text
