#pragma once
// Lets a test make the store's busy wait short, so a held write lock refuses a
// request at once instead of after the real five seconds.

#include <chrono>

namespace jiv::otel_ingest::testing {

/// While alive, every ingest of this process waits `wait` for a lock.
class ShortBusyWait {
 public:
  explicit ShortBusyWait(std::chrono::milliseconds wait);
  ~ShortBusyWait();
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;
};

}  // namespace jiv::otel_ingest::testing
