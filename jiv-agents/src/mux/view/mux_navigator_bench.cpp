// What the navigator costs per typed key: the rows rebuilt from the layout and
// filtered, at 5000 entries, beside one composition of the same screen (with the
// navigator closed, so the baseline does not hold the rebuild itself); and what
// building the rows again after a new layout costs.
#include <cstdio>
#include <string>

#include "base/testkit/bench_util.h"
#include "mux/view/navigator.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

// 100 workspaces, each with 4 tabs of 2 shell panes (13 entries), and 37 agents
// each (3700 entries): 5000 entries. The first workspace is on screen with one pane.
client::View screen() {
  client::LayoutView l;
  uint64_t pane = 1, tab = 1;
  for (uint64_t w = 1; w <= 100; ++w) {
    proto::SquadMeta s;
    s.id = w;
    s.name = "ws-" + std::to_string(w);
    for (int t = 0; t < 4; ++t) {
      proto::TabMeta m;
      m.id = tab++;
      m.name = "tab-" + std::to_string(t);
      for (int p = 0; p < 2; ++p)
        m.panes.push_back(proto::PaneMeta{pane++, "sh", std::nullopt, std::nullopt, std::nullopt});
      s.tabs.push_back(m);
    }
    l.workspaces.push_back(s);
    for (int a = 0; a < 37; ++a) {
      proto::AgentRow r;
      r.name = "agent-" + std::to_string(w) + "-" + std::to_string(a);
      r.squad = w;
      r.attach_id = "att-" + r.name;
      r.badge = static_cast<proto::AgentBadge>(a % 3);
      l.agents.push_back(r);
    }
  }
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.area_rows = 39;
  l.area_cols = 92;
  l.panes.push_back({1, proto::Rect{0, 0, 39, 92}});
  client::View v(40, 120, "bench", l, std::string(bench::scratch_dir()) + "/mux-navigator-bench.json");
  proto::Frame f;
  f.rows = 37;
  f.cols = 90;
  f.cells.resize(size_t(f.rows) * f.cols);
  for (size_t i = 0; i < f.cells.size(); ++i) f.cells[i].c = U'a' + char32_t(i % 26);
  v.set_frame(1, f);
  return v;
}

}  // namespace

int main() {
  client::View v = screen();
  const auto now = std::chrono::steady_clock::now();
  if (client::nav_rows(v, 0).size() != 5000) std::abort();
  client::open_navigator(v);
  v.overlays.nav->filter = "agent-5";
  const size_t kept = client::nav_matches(v).size();
  client::NavState open = *v.overlays.nav;
  proto::Frame grid;
  auto t = bench::time_calls_in_turn(
      {[&] {
         v.overlays.nav = open;
         if (client::nav_matches(v).size() != kept) std::abort();
       },
       [&] {
         v.overlays.nav.reset();
         v.compose_into(now, grid);
         if (grid.cells.empty()) std::abort();
       }},
      300);
  bench::report("navigator filter rebuild per key at 5000 entries vs composing the screen (goal <= 2x)", t[0], t[1]);
  // What a new layout costs while the navigator is open: the rows built again.
  auto b = bench::time_calls_in_turn(
      {[&] {
         if (client::nav_rows(v, 0).size() != 5000) std::abort();
       },
       [&] {
         v.overlays.nav.reset();
         v.compose_into(now, grid);
       }},
      50);
  bench::report("navigator rows built from a new layout at 5000 entries vs composing the screen", b[0], b[1]);
  return 0;
}
