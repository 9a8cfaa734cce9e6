#pragma once
// The two records of the writes that pass through the dispatcher: the write
// ledger, which lets a caller that lost its reply ask after its `request_id`,
// and the write-gate counters of the current window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

#include "graph/keeper_serve/store_state.h"

namespace jiv::graph_keeper {

/// How many entries the ledger holds, and how long an untouched one stays.
inline constexpr std::size_t kLedgerCap = 64;
inline constexpr std::chrono::seconds kLedgerKeep{600};

/// Drops the entries untouched for more than the keep time.
void prune_write_ledger(std::deque<WriteLedgerEntry>& ledger, Mono now);
/// Opens (or reopens) the entry of a write about to run.
void record_write_started(StoreState& st, std::string_view request_id);
/// Stores the finished write's reply, its row arrays elided.
void record_write_done(StoreState& st, std::string_view request_id, const Json& reply);
/// The `write_status` method.
Out<Json> handle_write_status(StoreState& st, const Json& params);
/// Counts one whole-store write in the gate window.
void record_gate(StoreState& st, std::chrono::nanoseconds lock_wait, std::uint64_t bytes, std::uint64_t attempt);
/// The window as it stands (a copy).
GateMetrics gate_snapshot(StoreState& st);

}  // namespace jiv::graph_keeper
