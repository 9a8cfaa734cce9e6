#pragma once
// The decision tables of graph.db as the schema sees them: `decisions` (one
// row per recorded decision event) and `node_decisions` (a node's links to
// them), their touch triggers and their one-time copy from the v3 layout.

#include <string>

#include "base/result/result.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::decisions {

/// The four statements: `decisions`, its event-id index, `node_decisions`, its order index.
std::string ddl();
/// The touch triggers, `decisions_touch` first.
std::string triggers();
/// Runs `ddl`.
Result<void, tables::TableError> ensure_table(store_conn::Conn& conn);
/// Copies `decisions_v3` (and `node_decisions_v3` when `with_links`) during the v4 rebuild.
Result<void, tables::TableError> copy_from_v3(store_conn::Conn& conn, bool with_links);

}  // namespace jiv::backlog::decisions
