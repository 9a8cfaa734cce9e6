/*
 * Maps each live worked node to its labels, and reports an unreadable graph or a failed lookup as
 * an error, so that neither passes for an empty overlay.
 */
#include "backlog/advance_base/lookups.h"
#include "backlog/worked/worked.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::advance {

Result<std::map<std::string, std::vector<std::string>>, std::string> live_worked_overlay() {
  auto rows = graph_store::read_rows_strict(settings::graph_path());
  if (!rows) return Err(std::string("the graph is unreadable"));
  auto worked = worked::live_worked_node_ids(*rows);
  if (!worked) return Err(worked.error());
  std::map<std::string, std::vector<std::string>> out;
  // A repeated id keeps its last labels.
  for (auto& node : *worked) out[node.id] = std::move(node.labels);
  return out;
}

}  // namespace jiv::backlog::advance
