/*
 * Sets the process-wide busy wait on construction; destruction restores the store's default, not
 * the earlier value, so nested guards do not stack.
 */
#include "telemetry/otel_ingest/testing/busy_timeout.h"

#include "store/store_conn/store_conn.h"
#include "telemetry/otel_ingest/internal/busy_wait.h"

namespace jiv::otel_ingest::testing {

ShortBusyWait::ShortBusyWait(std::chrono::milliseconds wait) { internal::busy_wait_ms() = wait.count(); }
ShortBusyWait::~ShortBusyWait() { internal::busy_wait_ms() = store_conn::kBusyTimeout.count(); }

}  // namespace jiv::otel_ingest::testing
