#pragma once
// The guards a command asks before it writes a graph edge (a parent, a blocker
// list, a containment): they answer whether the new edge keeps the backlog a
// sound graph, and take a node out of its container. They change only the rows
// they are given; the caller prints refusals and writes through the graph store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::node_ref {

using graph_store::Json;
using graph_store::Rows;

/// Nothing when every blocker exists, none is the node itself and none depends
/// on the node through blockers; else the refusal of the first that fails.
std::optional<std::string> validate_blockers(const std::vector<std::string>& blockers, const Rows& rows,
                                             std::string_view node_id);

/// True when `new_parent` would put the node into its own ancestry (or the
/// parent chain above it already loops).
bool would_create_cycle(const Rows& rows, std::string_view node_id, std::string_view new_parent);

/// True when putting `node` (as it will be) under `new_parent` would nest epics
/// more than two levels deep.
bool would_exceed_epic_depth(const Rows& rows, const Json& node, const Json& new_parent);

/// Takes the node out of its container, detaching the pull requests it shared
/// with the container; a message when no row has the id.
std::optional<std::string> release_contained(Rows& rows, std::string_view node_id);

}  // namespace jiv::backlog::node_ref
