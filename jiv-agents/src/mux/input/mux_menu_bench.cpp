// What a menu costs beside drawing the screen it opens on. On one screen of 500
// agent rows, beside one composition of that screen without a menu: the
// builders making an agent row's menu and the menu laid out for the terminal,
// and the layout of a 30-row menu; then the menu opened from the sideline (the
// sideline's rows found first), and one key handled in the open menu.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/input/dispatch.h"
#include "mux/input/menu_exec.h"
#include "mux/input/modal_keys.h"
#include "mux/input/row_menu.h"
#include "mux/view/popup.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"

namespace {

using namespace jiv;

constexpr uint16_t kRows = 40, kCols = 120;
// The pane rectangles of a tab split in two, beside the sideline.
constexpr proto::Rect kLeft{0, 0, 38, 46}, kRight{47, 0, 38, 45};

// Two workspaces; the first one's tab split in two. Every fifth agent has a
// pane (the first two are the shown ones), a portal seat and a hold, so its menu
// is the longest an agent row gets: panes, grids, portal, hold and the move to
// the other workspace.
client::LayoutView screen(size_t agents) {
  client::LayoutView l;
  for (uint64_t w = 1; w <= 2; ++w) {
    proto::SquadMeta s;
    s.id = w;
    s.name = "w" + std::to_string(w);
    s.canonical_cwd = "/work/w" + std::to_string(w);
    proto::TabMeta t;
    t.id = 10 * w;
    t.panes = {proto::PaneMeta{2 * w - 1, "sh", std::nullopt, std::nullopt, std::nullopt}};
    if (w == 1) t.panes.push_back(proto::PaneMeta{2, "agent", "N-2", "main", "40%"});
    s.tabs = {t};
    l.workspaces.push_back(s);
  }
  for (size_t i = 0; i < agents; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1 + i % 2;
    a.model = "gpt-5";
    a.badge = static_cast<proto::AgentBadge>(i % 3);
    a.attach_id = "att-" + std::to_string(i);
    a.harness_session_id = "hs-" + std::to_string(i);
    if (i % 5 == 0) {
      a.pane_id = i < 2 ? i + 1 : 100 + i;
      a.portal = uint8_t(1 + i % 4);
      a.dnd = true;
    }
    l.agents.push_back(a);
  }
  l.panes = {client::PaneRect{1, kLeft}, client::PaneRect{2, kRight}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  return l;
}

// A shell's screen: a coloured prompt and a bold word on every row.
proto::Frame pane_frame(const proto::Rect& r) {
  proto::Frame f;
  f.rows = r.rows - 2;
  f.cols = r.cols - 2;
  f.cells.resize(size_t(f.rows) * f.cols);
  for (size_t i = 0; i < f.cells.size(); ++i) {
    proto::Cell& c = f.cells[i];
    const size_t col = i % f.cols;
    c.c = U'a' + char32_t(i % 26);
    if (col < 8) c.fg = proto::Color{proto::Color::Kind::Indexed, 2, 0, 0, 0};
    if (col >= 20 && col < 26) c.flags = proto::cell_flags::bold;
  }
  f.cursor_visible = true;
  return f;
}

// A 30-row menu of the agent menu's shape: a header, items with key hints, two grids.
popup::Popup thirty_rows() {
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
  client::View view(kRows, kCols, "bench", screen(500), bench::scratch_dir() + "/mux-menu-bench.json");
  view.set_frame(1, pane_frame(kLeft));
  view.set_frame(2, pane_frame(kRight));
  const auto now = std::chrono::steady_clock::now();
  const auto builders = client::row_menu::builders();

  // The sideline row of the first agent with the longest menu (a pane, a portal, a hold).
  const auto rows = view.display_rows();
  size_t index = rows.size();
  for (size_t i = 0; i < rows.size() && index == rows.size(); ++i)
    if (rows[i].kind == client::DisplayRow::Kind::AgentItem && rows[i].agent && rows[i].agent->portal) index = i;
  if (index == rows.size()) std::abort();
  const proto::AgentRow& agent = *rows[index].agent;
  const popup::Popup thirty = thirty_rows();

  auto t = bench::time_calls_in_turn(
      {[&] {
         const auto menu = builders.agent(agent, {10, 30}, false);
         if (menu.popup.render(kRows, kCols).lines.size() < menu.popup.rows.size()) std::abort();
       },
       [&] {
         if (thirty.render(kRows, kCols).lines.size() < thirty.rows.size()) std::abort();
       },
       [&] {
         if (!client::open_row_menu(view, index, {10, 30}, builders)) std::abort();
         view.overlays.row_menu.reset();
       },
       [&] {
         if (view.compose_at(now).cells.empty()) std::abort();
       }},
      2000);
  const size_t agent_rows = builders.agent(agent, {10, 30}, false).popup.rows.size();
  bench::report("the builders' " + std::to_string(agent_rows) +
                    "-row agent menu built and rendered at 500 agent rows vs one compose_at of the same 120x40 "
                    "screen without it (goal <= 1.5x)",
                t[0], t[3]);
  bench::report("a 30-row menu rendered vs the same compose_at (goal <= 1.5x)", t[1], t[3]);
  bench::report("the menu opened from the sideline, its 500 agents' rows built first, vs the same compose_at", t[2],
                t[3]);

  client::DispatchIo io;
  io.send = [](const proto::ClientMsg&) -> Result<void, std::string> { return {}; };
  client::row_menu::InputState in;
  if (!client::open_row_menu(view, index, {10, 30}, builders)) std::abort();
  bool down = true;
  auto key = bench::time_calls_in_turn(
      {[&] {
         // Down and Up in turn keep the menu open with its selection moving.
         auto r = client::overlay_keys::route(view, io, in, down ? "\x1b[B" : "\x1b[A");
         down = !down;
         if (r.kind != client::overlay_keys::Routed::Kind::Taken || !view.overlays.row_menu) std::abort();
       },
       [&] {
         if (view.compose_at(now).cells.empty()) std::abort();
       }},
      5000);
  bench::report("a key handled in the open row menu vs one compose_at (goal <= 1x at p99)", key[0], key[1]);
  return 0;
}
