#include "base/time_text/internal/process_state.h"

#include <atomic>

namespace jiv::time_text::internal {

namespace {

// Nanoseconds since the epoch of the fixed instant; read on every `now()`, so a
// lock-free atomic rather than a mutex.
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_ns{0};

}  // namespace

std::optional<Clock::time_point> fixed_now() {
  if (!g_fixed.load(std::memory_order_acquire)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(g_fixed_ns.load(std::memory_order_relaxed))));
}

void set_fixed_now(std::optional<Clock::time_point> t) {
  if (!t) {
    g_fixed.store(false, std::memory_order_release);
    return;
  }
  g_fixed_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
                   std::memory_order_relaxed);
  g_fixed.store(true, std::memory_order_release);
}

}  // namespace jiv::time_text::internal
