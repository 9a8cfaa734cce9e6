#pragma once
// The computed reading of a node: which of its records (thread, state prose,
// plan, details) is the live one, added to nodes as they are read out.

#include <optional>
#include <string>

#include "graph/store/graph_store.h"

namespace jiv::node_reading {

/// The reading sentence of a node, or nothing when no record speaks.
std::optional<std::string> reading_for(const graph_store::Json& node);
/// Puts `_reading` first in every object node that has a reading.
void attach_reading(graph_store::Rows& nodes);
/// The rows in their API form (as `api::rows_in` gives them) with the reading
/// attached (as `attach_reading` puts it), in one pass over the rows.
graph_store::Rows api_rows_with_reading(graph_store::Rows rows);

}  // namespace jiv::node_reading
