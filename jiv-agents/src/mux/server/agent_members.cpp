// Worker panes become members of their workspace: the Core's side of the member
// rules, with the tab and the registry rows it knows, then the topology write.
#include "mux/server/core.h"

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
  // The first tab holding the pane names it: the one the lookup found.
  r.tab_name = s->tabs[at->second].name;
  mux_agents::members::record_worker_member(members_, r, agent_rows_);
  mark_topology_dirty();
  flush_topology();
}

}  // namespace jiv::mux_server
