#pragma once
// The layout the navigator, prompt and picker tests act on: workspace 1 "w"
// with tabs 10 (pane 1, alpha's), 11 (viewed, panes 2 and 3) and 12 (no pane),
// workspace 2 "ops" with tab 20 holding pane 77 and no agent, alpha in pane 1
// and beta paneless and attachable.

#include "mux/input/testing/menu_fixture.h"

namespace jiv::client::testing {

inline LayoutView place_layout(std::vector<proto::AgentRow> agents = {alpha(), beta()}) {
  LayoutView l = menu_layout(std::move(agents));
  proto::TabMeta empty;
  empty.id = 12;
  empty.name = "notes";
  l.workspaces[0].tabs.push_back(empty);
  l.workspaces[0].active_tab = 1;
  proto::SquadMeta ops;
  ops.id = 2;
  ops.name = "ops";
  proto::TabMeta t;
  t.id = 20;
  t.name = "logs";
  t.panes = {proto::PaneMeta{77, "tail", std::nullopt, std::nullopt, std::nullopt}};
  ops.tabs = {t};
  l.workspaces.push_back(ops);
  return l;
}

struct PlaceFixture : MenuFixture {
  PlaceFixture() { view.set_layout(place_layout()); }
  void set_layout(LayoutView l) { view.set_layout(std::move(l)); }
};

}  // namespace jiv::client::testing
