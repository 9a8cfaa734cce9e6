#include "gc/sweep/graph_rows.h"

#include "graph/store/graph_store.h"
#include "home/paths/paths.h"

namespace jiv::gc_sweep {

Result<std::vector<json_text::Json>, std::string> read_graph_rows(const paths::AgentsHome& home) {
  // The backlog graph lies beside the agents home, in the same state root; the
  // store folds a legacy archive into the rows it serves.
  auto rows = graph_store::read_rows(home.path().parent_path() / "graph.json");
  if (!rows) return Err(rows.error().message());
  return std::move(*rows);
}

}  // namespace jiv::gc_sweep
