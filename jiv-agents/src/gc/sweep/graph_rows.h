#pragma once
// The backlog node rows of the work graph that belongs to an agents home, read
// without changing anything.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::gc_sweep {

/// Every node row of the graph beside the agents home (in the same state root),
/// as JSON objects; the store's message when the graph cannot be read.
Result<std::vector<json_text::Json>, std::string> read_graph_rows(const paths::AgentsHome& home);

}  // namespace jiv::gc_sweep
