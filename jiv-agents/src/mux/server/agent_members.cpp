// Worker panes become members of their workspace: the Core's side of the member
// rules, with the tab and the registry rows it knows, then the topology write.
#include "mux/server/core.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {

void Core::record_worker_pane(uint64_t pane, const std::string& worker, const std::string& cwd) {
  const auto at = ws_.find_pane(pane);
  if (!at) return;
  const squad::Squad* s = ws_.squad(at->first);
  if (!s) return;
  if (auto e = panes_.find(pane); e != panes_.end()) e->second.name = worker;
  mux_agents::members::WorkerRecord r;
  r.squad = s->id;
  r.worker = worker;
  r.pane = pane;
  r.cwd = cwd;
  // The first tab holding the pane names it.
  for (const auto& tab : s->tabs) {
    const auto leaves = tree::leaves(tab.root);
    if (std::find(leaves.begin(), leaves.end(), pane) == leaves.end()) continue;
    r.tab_name = tab.name;
    break;
  }
  mux_agents::members::record_worker_member(members_, r, agent_rows_);
  mark_topology_dirty();
  flush_topology();
}

}  // namespace jiv::mux_server
