#include "home/paths/internal/process_state.h"

#include "home/paths/paths.h"

namespace jiv::paths {

namespace internal {

RootCache& root_cache() {
  static RootCache* c = new RootCache;  // never destroyed: threads may outlive static teardown
  return *c;
}

}  // namespace internal

void reset_process_state() {
  auto& c = internal::root_cache();
  std::lock_guard<std::mutex> g(c.mu);
  // Resolutions in flight finish and store their answer; only the answers already
  // kept are forgotten.
  c.resolved.clear();
}

}  // namespace jiv::paths
