// What a press on the sideline costs: the chrome hit test of an agent row in a
// list of 500 agents (the path that reads the rows at every step: the pinned
// footer, the table header, the new-workspace row, both card labels and the
// row's action) beside building the sideline's rows once.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

client::View sideline_of(int agents) {
  client::LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "bench";
  proto::TabMeta tab;
  tab.id = 1;
  w.tabs = {tab};
  l.workspaces = {w};
  l.panes = {client::PaneRect{1, proto::Rect{0, 0, 58, 172}}};
  l.area_rows = 58;
  l.area_cols = 172;
  l.active_workspace = 1;
  l.focused_pane = 1;
  for (int i = 0; i < agents; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1;
    a.pane_id = uint64_t(i + 1);
    a.pr = uint64_t(100 + i);
    a.node = "N-" + std::to_string(i);
    l.agents.push_back(std::move(a));
  }
  client::View v(60, 200, "bench", std::move(l), bench::scratch_dir() + "/chrome-hit-bench-view.json");
  const view_store::SectionKey key{view_store::SectionKey::Kind::Squad, "bench"};
  v.section_views[key] = client::SectionView::Expanded;
  v.sections_showing_idle.insert(key);  // every agent is listed, none folded away
  return v;
}

}  // namespace

int main() {
  client::View v = sideline_of(500);
  // Row 5 is an agent's card; column 2 is its name, so every step runs and the row's action answers.
  if (!client::chrome_hit(v, 5, 2)) std::abort();
  auto t = bench::time_calls_in_turn(
      {[&] {
         if (!client::chrome_hit(v, 5, 2)) std::abort();
       },
       [&] {
         // A real build, not a copy of the rows the view keeps between changes.
         if (v.display_rows_with_depths().rows.size() < 500) std::abort();
       }},
      300);
  bench::report("chrome_hit on an agent row of 500 vs building the rows once (goal <= 4x)", t[0], t[1]);
  return 0;
}
