/*
 * Overrides the process-wide connection bound, in milliseconds, for one object's lifetime; the
 * destructor restores kConnectionBound rather than the previous value, so nested overrides do not
 * stack.
 */
#include "telemetry/otel_receiver/testing/bounds.h"

#include "telemetry/otel_receiver/internal/bounds.h"
#include "telemetry/otel_receiver/otel_receiver.h"

namespace jiv::otel_ingest::receiver::testing {

ShortConnectionBound::ShortConnectionBound(std::chrono::milliseconds bound) {
  internal::connection_bound_ms() = bound.count();
}
ShortConnectionBound::~ShortConnectionBound() {
  internal::connection_bound_ms() = std::chrono::milliseconds(kConnectionBound).count();
}

}  // namespace jiv::otel_ingest::receiver::testing
