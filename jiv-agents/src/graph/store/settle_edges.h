#pragma once
// Settling the dependency edges of open nodes: an edge to a finished blocker is
// pruned, an edge to a superseded blocker moves to its live successor, and an
// edge that cannot be settled is held with a receipt saying why.

#include <map>
#include <string>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::graph_store {

/// The settled rows, the receipts in the order made, and node id to its new
/// `blocked_by` for every row whose list changed.
struct SettledEdges {
  Rows rows;
  std::vector<Json> receipts;
  std::map<std::string, Json> settled;
};

/// Settles every open row's `blocked_by` against the rows as they were on entry.
SettledEdges settle_blocked_by_edges(Rows rows);

}  // namespace jiv::graph_store
