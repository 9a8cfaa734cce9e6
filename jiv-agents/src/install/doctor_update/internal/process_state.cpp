/*
 * Keeps each process-wide value as a function-local static, built at first use and handed out by
 * reference.
 */
#include "install/doctor_update/internal/process_state.h"

namespace jiv::doctor_update::state {

RestartFailure& restart_failure() {
  static RestartFailure kept;
  return kept;
}

std::atomic<uint64_t>& last_capture_nanos() {
  static std::atomic<uint64_t> last{0};
  return last;
}

}  // namespace jiv::doctor_update::state
