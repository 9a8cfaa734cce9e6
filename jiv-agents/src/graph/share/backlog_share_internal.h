#pragma once
// What the backlog share steps share among themselves and nobody else uses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "graph/share/backlog_share_sync.h"

namespace jiv::backlog_share {

/// Milliseconds since the Unix epoch; 0 when the clock reads before it.
int64_t now_ms();
/// A signed 64-bit decimal: one optional leading "+" or "-", then digits only.
std::optional<int64_t> parse_i64(std::string_view s);
/// The share lock of a graph (graph.share beside graph.db), within 30 seconds;
/// held until the result is dropped.
Result<std::shared_ptr<void>, backlog::DbError> share_lock(const StoreAccess& store,
                                                           const std::filesystem::path& graph_path);

}  // namespace jiv::backlog_share
