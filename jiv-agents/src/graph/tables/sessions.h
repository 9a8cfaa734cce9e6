#pragma once
// The `sessions` table: a node's `sessions` list, one row per entry in list
// order, plus the one-time copy of the legacy table and the closing of open
// entries inside a raw node row.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::sessions {

using store_conn::Conn;
using store_conn::Stmt;

/// The table and index statements.
std::string ddl();
/// Runs `ddl`, then renames the legacy phase "do" to "execute".
Result<void, tables::TableError> ensure_table(Conn& conn);
/// True when every record names its harness and session (the entity tables
/// refuse empty ids, and these columns cannot be NULL). A list that fails is
/// kept whole in the node's `extras` instead of the table.
bool representable(const std::vector<model::SessionRecord>& records);
/// Makes the node's rows equal the list (guarded upserts, then the trim); an
/// unrepresentable list leaves no rows.
Result<void, tables::TableError> save(Conn& conn, std::string_view node_id,
                                      const std::vector<model::SessionRecord>& records);
/// The node's records in list order.
Result<std::vector<model::SessionRecord>, tables::TableError> load(Conn& conn, std::string_view node_id);
/// Records of many nodes (at most 900 ids per statement).
Result<std::map<std::string, std::vector<model::SessionRecord>>, tables::TableError> load_many(
    Conn& conn, const std::vector<std::string>& node_ids);
/// `load_many` over every node of `nodes`, in one statement.
Result<std::map<std::string, std::vector<model::SessionRecord>>, tables::TableError> load_every(Conn& conn);
/// The ten leading columns as a record.
Result<model::SessionRecord, tables::TableError> record_from_row(const Stmt& st);
/// Deletes the node's rows. Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view node_id);
/// The first column of the first row of a parameterless statement.
Result<std::int64_t, tables::TableError> count(Conn& conn, std::string_view sql);
/// Copies `sessions_v3`; returns (rows whose start was filled, rows whose legacy times went to extras).
Result<std::pair<std::int64_t, std::int64_t>, tables::TableError> copy_from_v3(Conn& conn);
/// Closes every open entry of `session_id` (optionally of that phase and harness) in a raw row.
bool fill_open_window_raw(model::Json& row, std::string_view session_id, const std::optional<std::string>& phase,
                          const std::optional<std::string>& harness, std::string_view ended_at,
                          std::string_view ended_by);

}  // namespace jiv::backlog::sessions
