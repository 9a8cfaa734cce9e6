#pragma once
// The connection bound in force; only a test shortens it.

#include <atomic>

namespace jiv::otel_ingest::receiver::internal {

/// Milliseconds a connection may take, the real thirty seconds unless a test set another.
std::atomic<long long>& connection_bound_ms();

}  // namespace jiv::otel_ingest::receiver::internal
