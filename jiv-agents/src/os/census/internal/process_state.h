#pragma once
// Process-wide state of the process census, all in one place: the two facts a
// process start time is computed from, each read once. Everything else is read
// from /proc afresh on every call.

#include <cstdint>
#include <mutex>
#include <optional>

namespace jiv::census::internal {

/// The boot time in seconds (the `btime` of /proc/stat), read once so that
/// every start time this process computes rests on the same base.
struct BootTime {
  std::once_flag once;
  std::optional<std::uint64_t> secs;  ///< nothing when it could not be read
};
BootTime& boot_time();

/// The kernel's clock ticks per second, which /proc counts start times in; asked once.
std::uint64_t ticks_per_second();

}  // namespace jiv::census::internal
