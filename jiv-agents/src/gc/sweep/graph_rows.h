#pragma once
// The backlog node rows of the work graph that belongs to an agents home, read
// without changing anything.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::gc_sweep {

/// The graph path the sweep hands the backlog API: "graph.json" in the state
/// root (the parent of the agents home, else the home), which the store places.
std::filesystem::path sweep_graph_path(const paths::AgentsHome& home);

/// Every node row of the graph beside the agents home (in the same state root),
/// as JSON objects; the store's message when the graph cannot be read.
Result<std::vector<json_text::Json>, std::string> read_graph_rows(const paths::AgentsHome& home);

}  // namespace jiv::gc_sweep
