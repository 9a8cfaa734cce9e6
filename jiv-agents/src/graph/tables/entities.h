#pragma once
// The entity tables of graph.db: every harness, model and agent session that a
// backlog row names, plus the agent's jiv id and display name on its session.
// Node-table triggers add missing entity rows before the row that names them,
// and the registry's identity projection annotates sessions through
// `upsert_identity`. Entity rows are only ever added or annotated.

#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::entities {

/// The CREATE TABLE statements of `harnesses`, `models` and `agent_sessions`, in that order.
std::string ddl();
/// Runs `ddl`.
Result<void, tables::TableError> ensure_table(store_conn::Conn& conn);
/// Adds the identity columns an older `agent_sessions` lacks, then its unique jiv id index.
Result<void, tables::TableError> migrate_identity(store_conn::Conn& conn);
/// The three touch triggers, then the insert and update entity triggers of each node table.
std::string triggers();
/// Registers a session's harness and sets its jiv id (taken from an older
/// session that held it) and display name; a stored harness or jiv id is kept.
Result<void, tables::TableError> upsert_identity(store_conn::Conn& conn, std::string_view session_id,
                                                 const std::optional<std::string>& harness,
                                                 const std::optional<std::string>& jiv_id,
                                                 const std::optional<std::string>& display_name);

}  // namespace jiv::backlog::entities
