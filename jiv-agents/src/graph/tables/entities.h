#pragma once
// The entity tables of graph.db: every harness, model and agent session that a
// backlog row names, plus the agent's jiv id and display name on its session.
// Node-table triggers add missing entity rows before the row that names them,
// and the registry's identity projection annotates sessions through
// `upsert_identity`. Entity rows are only ever added or annotated.

#include <cstdint>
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

/// What the one-time backfill from the v3 tables did.
struct Backfill {
  std::int64_t created = 0;             ///< entity rows added
  std::int64_t legacy_session_ids = 0;  ///< sessions left without a harness
  std::int64_t harness_conflicts = 0;   ///< session ids named with two or more harnesses
};
/// Fills the entity tables from every reference the `_v3` tables hold (v4 rebuild only).
Result<Backfill, tables::TableError> backfill_from_v3(store_conn::Conn& conn);
/// Rows of `harnesses`, `models` and `agent_sessions` together.
Result<std::int64_t, tables::TableError> count_all(store_conn::Conn& conn);

}  // namespace jiv::backlog::entities
