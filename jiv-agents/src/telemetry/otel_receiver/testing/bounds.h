#pragma once
// Lets a test see a connection's time-out without waiting the real thirty seconds.

#include <chrono>

namespace jiv::otel_ingest::receiver::testing {

/// While alive, every connection this process serves is closed after `bound`.
class ShortConnectionBound {
 public:
  explicit ShortConnectionBound(std::chrono::milliseconds bound);
  ~ShortConnectionBound();
  ShortConnectionBound(const ShortConnectionBound&) = delete;
  ShortConnectionBound& operator=(const ShortConnectionBound&) = delete;
};

}  // namespace jiv::otel_ingest::receiver::testing
