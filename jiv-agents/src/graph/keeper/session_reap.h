#pragma once
// Reaping a session's open rows when the session is known to be over without
// having closed them itself: every open row of the session gets an end stamp,
// for one phase or all, on one node or every node, and each touched node that is
// not settled has its status rolled to what its holds say.

#include <cstddef>
#include <optional>
#include <string_view>

#include "graph/store/graph_store.h"

namespace jiv::graph_keeper {

using graph_store::Json;
using graph_store::Rows;
using graph_store::StoreError;

/// How far a node is settled.
struct Settlement {
  bool settled = false;          ///< finished, superseded, deferred, has a PR, or blocked
  bool held = false;             ///< an open execute row, or a lock holder
  std::size_t open_execute = 0;  ///< open execute rows in `sessions`
};

/// The settlement of one node row.
Settlement reap_settlement_state(const Json& row);

/// After a node's `sessions` changed: an unsettled node still held is in
/// progress; one no longer held keeps the status it had.
void roll_settled_status(Rows& rows, std::size_t index);

/// Stamps `ended_at` into the session's open rows of `phase` ("all" or a phase
/// word) on `node_id`, or on every node without one; the reap report, or a
/// refusal whose text is the message.
Result<Json, StoreError> session_reap_open(Rows& rows, std::optional<std::string_view> node_id, std::string_view phase,
                                           std::string_view harness, std::string_view session_id,
                                           std::optional<std::string_view> ended_at);

}  // namespace jiv::graph_keeper
