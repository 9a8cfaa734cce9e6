#pragma once
// The `edges` table of graph.db: typed links between entities with a validity
// window. It exists so that shared replicas and later readers find the table;
// nothing in this build writes it.

#include <string>

#include "base/result/result.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::edges {

/// The CREATE TABLE statement of `edges` and its two indexes.
std::string ddl();
/// Runs `ddl`.
Result<void, tables::TableError> ensure_table(store_conn::Conn& conn);

}  // namespace jiv::backlog::edges
