#pragma once
// Observation windows: repeats of a few chatty event types (allowed guard
// decisions, identical advance skips) are held aside while their window is
// open and folded into one stored event carrying their count when it closes.
// Everything runs on the caller's connection inside its write transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store::observation {

using Json = nlohmann::ordered_json;

/// How an observed event is windowed.
struct ObservationPolicy {
  std::string subject;      ///< what the window is about within its type
  std::string fingerprint;  ///< canonical JSON of what must stay equal to fold
  std::int64_t window_ms = 0;
};

/// False for a type whose events the gate never holds (every type but the
/// windowed ones), whatever their data.
bool may_hold(std::string_view type);

/// The policy for (type, data), or nothing when the event is not observed.
std::optional<ObservationPolicy> observation_policy(std::string_view type, const Json& data);

/// Compact JSON with object keys sorted by bytes; used only for comparison.
std::string canonical_json(const Json& v);

/// Decides before an insert: nothing = store it as usual; a count = the event
/// was absorbed (held, or a duplicate) and that many rows are pending for its key.
Result<std::optional<std::int64_t>, StoreError> observation_gate(store_conn::Conn& c, std::string_view type,
                                                                 const std::optional<std::string>& scope,
                                                                 const Json& data, std::string_view line,
                                                                 const std::vector<std::uint8_t>& row_hash,
                                                                 std::int64_t ts_ms);

/// Compiles, on the connection's kept statements, the reads the gate makes of
/// every candidate, so a writer compiles them before it takes the write lock
/// rather than while every other writer waits. A failure is left for the gate
/// to meet and report.
void prepare_gate(store_conn::Conn& c);

/// Pending rows of one key; failures read as 0.
std::uint64_t pending_count(store_conn::Conn& c, std::string_view scope, std::string_view type,
                            std::string_view subject);

/// Folds the pending rows of one key into one stored event and drops them.
Result<void, StoreError> flush_pending_window(store_conn::Conn& c, std::string_view scope, std::string_view type,
                                              std::string_view subject);

/// True when a journal line is already represented by a flushed window. Never fails.
bool tail_line_flushed(store_conn::Conn& c, std::string_view line);

/// Flushes every window whose quiet time after its last occurrence has passed.
Result<void, StoreError> sweep_expired_windows(store_conn::Conn& c, std::int64_t now_ms);

}  // namespace jiv::event_store::observation
