#pragma once
// The `graph-get` verb: backlog nodes by id or slug, straight from the graph
// store, printed as one JSON array; and the default graph path many verbs use.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"

namespace jiv::graph_get {

/// The default graph path lives with the store, whose tests need it too.
using graph_store::default_graph_path;
/// True when JIV_TRACKER_BACKEND names a tracker other than "graph".
bool external_backend_selected();
/// The first row whose id equals the reference ignoring ASCII case, else the
/// first whose slug does.
const graph_store::Json* find_entry(const graph_store::Rows& rows, std::string_view reference);
/// The row's `status` when it is a string, else "?".
std::string entry_status(const graph_store::Json& row);
/// Runs the verb on the words after `graph-get`; returns the exit code.
int run_graph_get(std::span<const std::string> words);

}  // namespace jiv::graph_get
