#pragma once
// The computed reading of a node: which of its records (thread, state prose,
// plan, details) is the live one, added to nodes as they are read out.

#include <optional>
#include <string>

#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::node_reading {

/// The reading sentence of a node, or nothing when no record speaks.
std::optional<std::string> reading_for(const graph_store::Json& node);
/// Puts `_reading` first in every object node that has a reading.
void attach_reading(graph_store::Rows& nodes);
/// The rows in their API form (as `api::rows_in` gives them) with the reading
/// attached (as `attach_reading` puts it), in one pass over the rows.
graph_store::Rows api_rows_with_reading(graph_store::Rows rows);
/// The rows of `query` in their API form with the reading attached, as
/// `api_rows_with_reading` over `query_rows` gives them, read in one pass.
Result<graph_store::Rows, backlog::DbError> read_api_rows_with_reading(store_conn::Conn& conn,
                                                                       const backlog::RowQuery& query,
                                                                       backlog::nodes::Unreadable* unreadable = nullptr);

}  // namespace jiv::node_reading
