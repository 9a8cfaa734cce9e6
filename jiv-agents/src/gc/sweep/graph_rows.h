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

/// The graph's node rows as the backlog API reads them (`backlog::api::rows`);
/// the store's message when they cannot be read. Inside a GraphRowsReuse scope,
/// the rows this thread last read of the same graph answer again while no
/// commit has reached its database since.
Result<std::vector<json_text::Json>, std::string> graph_node_rows(const std::filesystem::path& graph);

/// While one is alive, graph_node_rows on this thread answers a graph it read
/// before from those rows as long as the database's wal-index header is the
/// one seen before that read (every commit, by any connection of any process,
/// writes a new one) and its path still names the same file; a database not
/// in WAL mode is read every time. A pass whose steps read the graph one after
/// another then reads it once unless one of them, or anyone else, wrote it.
/// Scopes nest; the rows and the connection watching the header go when the
/// outermost ends.
class GraphRowsReuse {
 public:
  GraphRowsReuse();
  ~GraphRowsReuse();
  GraphRowsReuse(const GraphRowsReuse&) = delete;
  GraphRowsReuse& operator=(const GraphRowsReuse&) = delete;
};

/// Every node row of the graph beside the agents home (in the same state root),
/// as JSON objects; the store's message when the graph cannot be read.
Result<std::vector<json_text::Json>, std::string> read_graph_rows(const paths::AgentsHome& home);

}  // namespace jiv::gc_sweep
