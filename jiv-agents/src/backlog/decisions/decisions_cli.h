#pragma once
// What the backlog knows of a decision's subject: the node rows of the default
// graph store, the node a subject names, and the reference that retires a
// coordination decision (its node, or the pull request it is about).

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::decisions_cli {

using json_text::Json;

/// The node rows of the default graph store, or the error text.
Result<graph_store::Rows, std::string> read_graph_entries();

/// The id of the node `subject` names by the node-reference tiers, tried on the
/// subject as given and then on its lower case.
std::optional<std::string> resolved_twice(const graph_store::Rows& entries, std::string_view subject);

/// The expiry reference of a row-like object (`subject`, `expiry_ref`): its own
/// `expiry_ref` object; else the node its subject names; else the GitHub pull
/// request its subject addresses; else none.
std::optional<Json> derive_coord_expiry_ref(const Json& object, const graph_store::Rows& entries);

}  // namespace jiv::backlog::decisions_cli
