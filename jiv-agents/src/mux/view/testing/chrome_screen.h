#pragma once
// The screen the chrome and mouse tests press on: workspace 7 ("demo", tabs 10
// and 11) with two bordered panes side by side, pane 1 at x 0 (45 columns,
// focused) and pane 2 at x 46 (46 columns), in a 38 × 92 pane area right of the
// regular 28-column sideline of a 120-column terminal. The view's preferences
// live in the test's own tree.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/view/view.h"

namespace jiv::client::chrome_screen {

/// Where the test screen's view stores its preferences.
inline std::filesystem::path screen_prefs() { return jiv::testing::tree() / "view" / "mux-view.json"; }

/// An agent of workspace 7.
inline proto::AgentRow squad_agent(std::string name, std::optional<uint64_t> pane,
                                   std::optional<std::string> attach = std::nullopt) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.pane_id = pane;
  a.attach_id = std::move(attach);
  a.squad = 7;
  return a;
}

/// The two-pane screen, `rows` tall, listing `agents`; `panes` replaces the two panes when given.
inline View two_pane_screen(std::vector<proto::AgentRow> agents, uint16_t rows = 40,
                            std::optional<std::vector<PaneRect>> panes = std::nullopt) {
  LayoutView l;
  proto::SquadMeta w;
  w.id = 7;
  w.name = "demo";
  proto::TabMeta a, b;
  a.id = 10;
  a.name = "1";
  b.id = 11;
  b.name = "2";
  w.tabs = {a, b};
  l.workspaces = {w};
  l.panes = panes ? std::move(*panes)
                  : std::vector<PaneRect>{PaneRect{1, {0, 0, 38, 45}}, PaneRect{2, {46, 0, 38, 46}}};
  l.area_rows = 38;
  l.area_cols = 92;
  l.active_workspace = 7;
  l.focused_pane = l.panes.empty() ? 0 : l.panes.front().id;
  l.agents = std::move(agents);
  return View(rows, 120, "s", std::move(l), screen_prefs());
}

}  // namespace jiv::client::chrome_screen
