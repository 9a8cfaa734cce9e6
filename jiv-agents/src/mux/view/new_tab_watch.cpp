// The new-tab watch: a tab made with `NewTab` is named as it appears. The server
// answers the command with a layout, so the view remembers the newest tab it knew
// when the command went out and opens the naming modal on the first layout whose
// active tab is newer.

#include <algorithm>

#include "mux/view/view.h"
#include "mux/view/view_modals.h"

namespace jiv::client {

namespace {

const proto::SquadMeta* active_workspace(const LayoutView& l) {
  for (const auto& w : l.workspaces)
    if (w.id == l.active_workspace) return &w;
  return nullptr;
}

}  // namespace

void View::note_command_sent(const proto::Command& c) {
  if (c.variant != proto::CommandVariant::NewTab) return;
  std::optional<uint64_t> newest;
  if (const auto* w = active_workspace(layout_))
    for (const auto& t : w->tabs) newest = std::max(newest.value_or(t.id), t.id);
  new_tab_watch.emplace(newest);
}

void View::settle_new_tab_watch() {
  if (!new_tab_watch) return;
  const auto* w = active_workspace(layout_);
  if (!w || w->active_tab >= w->tabs.size()) return;
  const uint64_t shown = w->tabs[w->active_tab].id;
  if (*new_tab_watch && shown <= **new_tab_watch) return;  // the new tab has not shown yet
  new_tab_watch.reset();
  open_rename_seeded(*this, RenameTarget{RenameTarget::Tab{shown}}, "");
}

}  // namespace jiv::client
