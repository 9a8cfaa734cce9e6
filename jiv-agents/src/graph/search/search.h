#pragma once
// Full-text search over backlog nodes: the search that asks the index
// `nodes_fts` (graph/db's search_index.h) first and then looks through the raw
// JSON bodies of `nodes_raw`, which the index does not cover.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/db/db_error.h"

namespace jiv::backlog::search {

/// The FTS5 expression requiring every term: each quoted, inner quotes doubled.
std::string match_expression(const std::vector<std::string>& terms);
/// The raw-row query for the terms, each term bound as parameter ?1, ?2 ... of a LIKE pattern.
std::string raw_query(const std::vector<std::string>& terms, std::optional<std::int64_t> limit);
/// Ids of nodes matching every word of `query`: index hits by relevance, then
/// raw rows by ordinal and id; each of the two reads takes the whole limit.
Result<std::vector<std::string>, DbError> search(const std::filesystem::path& graph_path, std::string_view query,
                                                 std::optional<std::int64_t> limit = std::nullopt);

}  // namespace jiv::backlog::search
