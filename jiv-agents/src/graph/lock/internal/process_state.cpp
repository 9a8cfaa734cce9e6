/*
 * Keeps one ticket counter per process, created at zero on first use.
 */
#include "graph/lock/internal/process_state.h"

namespace jiv::lock_queue::internal {

std::atomic<std::uint64_t>& ticket_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

}  // namespace jiv::lock_queue::internal
