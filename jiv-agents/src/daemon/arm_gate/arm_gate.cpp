/*
 * Grants a run under the lock, testing the period first because a flag once set needs a Guard to
 * clear it.
 */
#include "daemon/arm_gate/arm_gate.h"

namespace jiv::daemon::arm_gate {

std::optional<Guard> Gate::try_start(Clock::time_point now, Clock::duration period) {
  std::lock_guard lock(mu_);
  if (last_start_ && now - *last_start_ < period) return std::nullopt;
  if (flag_->exchange(true)) return std::nullopt;
  last_start_ = now;
  return Guard(flag_);
}

}  // namespace jiv::daemon::arm_gate
