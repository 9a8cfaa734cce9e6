#pragma once
// Full-text search over backlog nodes: the FTS5 index `nodes_fts` over the
// title, slug and description of `nodes` (external content, so it holds only
// the index), kept in step by triggers, and the search that asks it first and
// then looks through the raw JSON bodies of `nodes_raw`, which it does not cover.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/store/db_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::search {

/// Creates the index and its three triggers; a new index is filled from the existing nodes.
Result<void, DbError> ensure_table(store_conn::Conn& conn);
/// Re-reads every `nodes` row into the index.
Result<void, DbError> rebuild(store_conn::Conn& conn);
/// The FTS5 expression requiring every term: each quoted, inner quotes doubled.
std::string match_expression(const std::vector<std::string>& terms);
/// The raw-row query for the terms, each term bound as parameter ?1, ?2 ... of a LIKE pattern.
std::string raw_query(const std::vector<std::string>& terms, std::optional<std::int64_t> limit);
/// Ids of nodes matching every word of `query`: index hits by relevance, then
/// raw rows by ordinal and id; each of the two reads takes the whole limit.
Result<std::vector<std::string>, DbError> search(const std::filesystem::path& graph_path, std::string_view query,
                                                 std::optional<std::int64_t> limit = std::nullopt);

}  // namespace jiv::backlog::search
