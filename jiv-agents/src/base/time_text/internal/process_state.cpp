#include "base/time_text/internal/process_state.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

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

Timebase timebase() {
  // Linux has no machine timebase: its clocks already count nanoseconds, which
  // is the (1, 1) base the conversion falls back to.
  static const Timebase base{1, 1};
  return base;
}

uint64_t scale_ticks(uint64_t ticks, Timebase base) {
  if (base.denom == 0) base = Timebase{};
  const unsigned __int128 product = static_cast<unsigned __int128>(ticks) * base.numer;
  return static_cast<uint64_t>(product / base.denom);
}

std::optional<int64_t> boot_epoch_ms_from_stat(std::string_view stat) {
  std::istringstream in{std::string(stat)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    std::istringstream value(line.substr(6));
    long long secs = 0;
    if (!(value >> secs) || secs < 1 || secs > INT64_MAX / 1000) return std::nullopt;
    // The kernel keeps whole seconds here, so the milliseconds are the seconds'.
    return static_cast<int64_t>(secs) * 1000;
  }
  return std::nullopt;
}

std::optional<int64_t> boot_epoch_ms() {
  static const std::optional<int64_t> boot = [] {
    std::ifstream f("/proc/stat");
    std::stringstream text;
    text << f.rdbuf();
    return boot_epoch_ms_from_stat(text.str());
  }();
  return boot;
}

}  // namespace jiv::time_text::internal
