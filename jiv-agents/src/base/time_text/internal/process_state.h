#pragma once
// Process-wide state of the clock module, all in one place: the instant a test
// has fixed "now" to, if any. Production code never sets it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time_text/time_text.h"

namespace jiv::time_text::internal {

/// The fixed instant, or nothing when `now()` reads the system clock.
std::optional<Clock::time_point> fixed_now();

/// Fixes `now()` at `t`, or with nothing returns it to the system clock.
void set_fixed_now(std::optional<Clock::time_point> t);

/// A clock's tick-to-nanosecond ratio.
struct Timebase {
  uint64_t numer = 1;
  uint64_t denom = 1;
};

/// The process's timebase, fixed at first use: one base for every conversion
/// this process makes, so converted readings stay comparable.
Timebase timebase();

/// The boot time, asked of the kernel at first use and then kept (absent too),
/// so that every reader in the process dates from the same boot.
std::optional<int64_t> boot_epoch_ms();

/// `ticks` × numer ÷ denom in 128 bits, truncated to the low 64; a zero
/// denominator counts as the (1, 1) base.
uint64_t scale_ticks(uint64_t ticks, Timebase base);

/// The boot time of a /proc/stat text, from its `btime` line in whole seconds.
std::optional<int64_t> boot_epoch_ms_from_stat(std::string_view stat);

}  // namespace jiv::time_text::internal
