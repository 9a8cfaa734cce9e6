#pragma once
// Process-wide state of the process census, all in one place: the clock rate a
// process start time is computed from, read once (the boot time it rests on is
// the clock module's). Everything else is read from /proc afresh on every call.

#include <cstdint>

namespace jiv::census::internal {

/// The kernel's clock ticks per second, which /proc counts start times in; asked once.
std::uint64_t ticks_per_second();

}  // namespace jiv::census::internal
