#pragma once
// The busy wait every ingest sets on its connection; only a test shortens it.

#include <atomic>
#include <chrono>

namespace jiv::otel_ingest::internal {

/// Milliseconds; the real five seconds unless a test has set another.
std::atomic<long long>& busy_wait_ms();

}  // namespace jiv::otel_ingest::internal
