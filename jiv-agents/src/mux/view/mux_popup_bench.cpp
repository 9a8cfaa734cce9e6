// What an open menu adds to a frame: rendering a 30-row menu and painting it
// into the composed grid, beside composing the same screen (500 agent rows in
// the sideline, two panes) without the menu.
#include <string>

#include "base/testkit/bench_util.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/popup.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

// The layout, the frames, the menu's paint call and both size checks take their numbers from these
// two, so the grid is 12000 cells wherever it is tested.
constexpr uint16_t kRows = 60, kCols = 200;

client::View screen() {
  client::LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "bench";
  proto::TabMeta tab;
  tab.id = 1;
  for (uint64_t p = 1; p <= 2; ++p) tab.panes.push_back(proto::PaneMeta{p, "pane", std::nullopt, std::nullopt, std::nullopt});
  w.tabs = {tab};
  l.workspaces = {w};
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.area_rows = kRows - 1;
  // 160 columns: the 200 less the 40 that sideline_width is set to below, so the two have to
  // change together.
  l.area_cols = kCols - 40;
  // The second pane starts at column 80, which leaves column 79 between them: 79 + 1 + 80 fills
  // the 160 columns.
  l.panes = {{1, {0, 0, kRows - 1, 79}}, {2, {80, 0, kRows - 1, 80}}};
  for (int i = 0; i < 500; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1;
    a.badge = static_cast<proto::AgentBadge>(i % 3);
    if (i < 2) a.pane_id = uint64_t(i + 1);
    l.agents.push_back(a);
  }
  client::View v(kRows, kCols, "bench", l, std::string(bench::scratch_dir()) + "/mux-popup-bench.json");
  v.sideline_width = 40;
  for (uint64_t p = 1; p <= 2; ++p) {
    proto::Frame f;
    f.rows = kRows - 3;
    f.cols = 78;
    f.cells.assign(size_t(f.rows) * f.cols, proto::Cell{U'x', {}, {}, 0});
    v.set_frame(p, f);
  }
  return v;
}

// A menu of the agent row's size and shape: a header, items with key hints, two grids.
popup::Popup menu() {
  // Two rows here, 24 items, two grids, a separator and one last item make the 30 rows the report
  // names.
  std::vector<popup::PopupRow> rows{popup::Header{"agent-7"}, popup::Separator{}};
  for (int i = 0; i < 24; ++i) rows.push_back(popup::Item{true, "→", "Entry number " + std::to_string(i), "m"});
  rows.push_back(popup::Grid{{popup::GridCell{"◧", "Move Left"}, popup::GridCell{"◨", "Move Right"}}});
  rows.push_back(popup::Grid{{popup::GridCell{"⬒", "Move Up"}, popup::GridCell{"⬓", "Move Down"}}});
  rows.push_back(popup::Separator{});
  rows.push_back(popup::Item{true, "✎", "Rename", "r"});
  popup::Popup p(rows, popup::PopupAnchor{popup::PopupAnchor::At{10, 30}});
  p.select(5);
  return p;
}

}  // namespace

int main() {
  client::View view = screen();
  const popup::Popup p = menu();
  const auto now = std::chrono::steady_clock::now();
  proto::Frame base, over;
  // The menu needs a composed grid under it, and this one composition stays outside the timing.
  view.compose_into(now, over);
  auto t = bench::time_calls_in_turn(
      {[&] {
         // The menu goes onto the same grid in each call without composing it again, so this side
         // measures the menu's own cost.
         client::overlay_paint::draw_popup_overlay(over.cells, over.rows, over.cols, p, kRows, kCols, view.theme);
         if (over.cells.size() != size_t(kRows) * kCols) std::abort();
       },
       [&] {
         // Composes into a grid of its own, which leaves the one under the menu alone and reuses
         // its storage from call to call.
         view.compose_into(now, base);
         if (base.cells.size() != size_t(kRows) * kCols) std::abort();
       }},
      300);
  bench::report("render and paint a 30-row menu vs composing the screen without it, 500 agents (goal <= 1.5x)", t[0],
                t[1]);
  return 0;
}
