#pragma once
// Test fixture for the graph area: the default graph path of the test tree.
// The graph database sets itself up on its first write open.

#include <filesystem>

#include "graph_get.h"

namespace jiv::graph_test {

inline std::filesystem::path graph() { return graph_get::default_graph_path(); }

}  // namespace jiv::graph_test
