#pragma once
// A node's session rows: one row per agent session and phase that worked on
// the node. Building a checked row, normalising its stamps, appending it (merged
// into a row of the same session and phase) and withdrawing a still-open row.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/store/graph_store.h"

namespace jiv::graph_keeper {

using graph_store::Json;
using graph_store::Rows;
using graph_store::StoreError;

/// The five phase words, in message order.
inline constexpr std::string_view kPhases[] = {"think", "blueprint", "execute", "review", "ship"};

/// A checked session row, or the refusal (a StoreError whose text is the message).
Result<Json, StoreError> session_row(std::string_view phase, std::string_view harness, std::string_view session_id,
                                     std::optional<std::string_view> effort, std::optional<std::string_view> started_at,
                                     std::optional<std::string_view> ended_at, std::optional<Json> observed_model,
                                     const std::optional<Json>& merge_grant);

/// A start stamp in the canonical UTC form "%Y-%m-%dT%H:%M:%SZ".
Result<std::string, StoreError> stamp_utc(std::string_view stamp);
/// The same rule under another field name (for messages).
Result<std::string, StoreError> canonical_stamp(std::string_view field, std::string_view stamp);

/// Puts `row` into the node's `sessions`, merging it into a row of the same
/// phase and session id; (found, appended).
std::pair<bool, bool> session_append(Rows& rows, std::string_view node_id, Json row);

/// Withdraws the node's matching open rows; (found, removed), or a stamp refusal.
Result<std::pair<bool, bool>, StoreError> session_remove_open(Rows& rows, std::string_view node_id,
                                                              std::string_view phase, std::string_view harness,
                                                              std::string_view session_id, std::string_view started_at);

}  // namespace jiv::graph_keeper
