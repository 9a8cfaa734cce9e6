#pragma once
// Keeping event stores bounded without losing durable history: old ephemeral
// rows and stale import cursors are deleted once a day, and old telemetry rows
// are folded into daily counts (`event_rollup`) in small timed batches.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result/result.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store {

/// Runs the ephemeral prune when a day has passed since the last one, then the
/// paced telemetry roll-up; only the ephemeral prune's failure is reported.
Result<void, StoreError> prune(store_conn::Conn& c, std::int64_t now_ms);

/// Folds old telemetry rows into `event_rollup`: true when every pass
/// finished, false when the time budget stopped it.
Result<bool, StoreError> prune_telemetry(store_conn::Conn& c, std::int64_t now_ms);

/// Replaces the monotonic clock of the roll-up's time budget (tests step it);
/// an empty function restores the steady clock.
void set_rollup_clock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace jiv::event_store
