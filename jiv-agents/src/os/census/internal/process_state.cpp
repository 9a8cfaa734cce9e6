/*
 * Caches sysconf's tick rate in a static initialised once even under concurrent calls, with 100
 * for a failed query.
 */
#include "os/census/internal/process_state.h"

#include <unistd.h>

namespace jiv::census::internal {

std::uint64_t ticks_per_second() {
  static const std::uint64_t hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100;
  }();
  return hz;
}

}  // namespace jiv::census::internal
