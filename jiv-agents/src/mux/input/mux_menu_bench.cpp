// What the menus cost beside drawing the screen they open on: building an
// agent row's menu and laying it out on a screen of 500 agent rows, beside one
// composition of that screen without the menu, and the building alone; then
// one key handled in the open menu beside the same composition.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/testkit/bench_util.h"
#include "mux/input/dispatch.h"
#include "mux/input/menu_exec.h"
#include "mux/input/modal_keys.h"
#include "mux/input/row_menu.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

client::LayoutView screen(size_t agents) {
  client::LayoutView l;
  for (uint64_t w = 1; w <= 2; ++w) {
    proto::SquadMeta s;
    s.id = w;
    s.name = "w" + std::to_string(w);
    s.canonical_cwd = "/work/w" + std::to_string(w);
    proto::TabMeta t;
    t.id = 10 * w;
    t.panes = {proto::PaneMeta{w, "sh", std::nullopt, std::nullopt, std::nullopt}};
    s.tabs = {t};
    l.workspaces.push_back(s);
  }
  for (size_t i = 0; i < agents; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1 + i % 2;
    a.pane_id = i + 1;
    a.attach_id = "att-" + std::to_string(i);
    a.harness_session_id = "hs-" + std::to_string(i);
    l.agents.push_back(a);
  }
  l.panes = {client::PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  return l;
}

}  // namespace

int main() {
  client::View view(40, 120, "bench", screen(500), bench::scratch_dir() + "/mux-menu-bench.json");
  const auto& agents = view.layout().agents;
  size_t next = 0;
  const auto now = std::chrono::steady_clock::now();
  auto build = bench::time_calls_in_turn(
      {[&] {
         const auto& row = agents[next++ % agents.size()];
         auto menu = client::row_menu::build_row_menu_with(row, {5, 0}, false);
         if (menu.popup.render(view.rows(), view.cols()).lines.empty()) std::abort();
       },
       [&] {
         if (view.compose_at(now).cells.empty()) std::abort();
       }},
      2000);
  bench::report("an agent row's menu built and laid out at 500 agent rows vs one compose_at of that screen (goal <= 1.5x)",
                build[0], build[1]);

  auto only_build = bench::time_calls_in_turn(
      {[&] {
         const auto& row = agents[next++ % agents.size()];
         auto menu = client::row_menu::build_row_menu_with(row, {5, 0}, false);
         if (menu.actions.empty()) std::abort();
       },
       [&] {
         if (view.compose_at(now).cells.empty()) std::abort();
       }},
      2000);
  bench::report("an agent row's menu built alone at 500 agent rows vs one compose_at (goal <= 1.5x)", only_build[0],
                only_build[1]);
  client::DispatchIo io;
  io.send = [](const proto::ClientMsg&) -> Result<void, std::string> { return {}; };
  client::row_menu::InputState in;
  view.overlays.row_menu = client::row_menu::build_row_menu_with(agents[0], {5, 0}, false);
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
