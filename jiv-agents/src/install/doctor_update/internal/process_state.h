#pragma once
// The update's process-wide state, in one place.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace jiv::doctor_update::state {

/// The first failed chained daemon restart of this process ("the daemon swap
/// exited {code}: {line}"). Kept for the whole process because the restart runs
/// inside the native programs leg while the verdict that reports it is read at
/// the very end of the update; set once, so the first failure wins.
struct RestartFailure {
  std::mutex lock;
  std::optional<std::string> text;
};
RestartFailure& restart_failure();

/// The nanosecond count of the last capture-file prefix: kept so that two runs
/// of one process started within the clock's resolution still get apart names.
std::atomic<uint64_t>& last_capture_nanos();

}  // namespace jiv::doctor_update::state
