#pragma once
// Where the backlog graph of this state root lies when no path is given.

#include <filesystem>

namespace jiv::graph_store {

/// graph.json in JIV_STATE_DIR ("~/" expanded), else in JIV_HOME, else in ~/.jiv.
std::filesystem::path default_graph_path();

}  // namespace jiv::graph_store
