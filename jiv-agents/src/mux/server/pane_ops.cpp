// A pane broken out into a tab of its own, every sized client's focus moved to
// a pane, and a named pane split with a fresh shell: the operations scripts and
// the keyboard share. Each refusal leaves the layout as it was; a split the tree
// refuses takes the shell it started down again.
#include "mux/server/control.h"
#include "mux/server/core.h"
#include "mux/server/outbox.h"
#include "mux/server/tabs.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

using proto::ServerVariant;

namespace {

// Codes used here: 1 for a pane that is not in the tree, 3 for a shell that did not start, 4 for a
// change the tree refused.
auto op_refusal(uint32_t code, std::string text) { return Err(PlacementRefusal{code, std::move(text)}); }

}  // namespace

// Returns the new tab's id. A pane that was alone in its tab gets a new tab as well, so the old id
// stops being valid; the old name carries over unless a usable new one was given.
Result<uint64_t, PlacementRefusal> Core::pane_break(uint64_t pane, const std::optional<std::string>& name) {
  const auto where = ws_.find_pane(pane);
  if (!where) return op_refusal(1, "no such pane: " + std::to_string(pane));
  squad::Squad* s = ws_.squad(where->first);
  tree::Tab& from = s->tabs[where->second];
  // Id and name are copied now because append_tab grows s->tabs, which can move its elements and
  // leave `from` dangling.
  const uint64_t old_tab = from.id;
  const std::optional<std::string> old_name = from.name;
  const auto area = tab_area(old_tab);
  const tree::DetachOutcome out = tree::detach_leaf(from, tree::Rect{0, 0, area.first, area.second}, pane);
  if (out.kind == tree::DetachOutcome::Kind::Refused) return op_refusal(4, out.error.message());
  const bool alone = out.kind == tree::DetachOutcome::Kind::LastPane;
  // The new tab is appended before the old one is removed, so the workspace never runs out of tabs
  // and is not removed with its last one. Appending also keeps the old index valid: [old] becomes
  // [old, fresh], and removing index 0 leaves [fresh].
  append_tab(*s, pane);
  tree::Tab& fresh = s->tabs.back();
  fresh.name = clean_tab_name(name);
  if (!fresh.name && alone) fresh.name = old_name;
  // Read before remove_tab, which shifts the tabs behind the old one and with them what `fresh`
  // refers to.
  const uint64_t new_tab = fresh.id;
  if (alone) {
    (void)ws_.remove_tab(s->id, where->second);
    tab_sizes_.erase(old_tab);
    reanchor_views();
  }
  push_layout(true);
  return new_tab;
}

proto::ServerMsg Core::pane_focus(uint64_t pane) {
  const auto where = ws_.find_pane(pane);
  if (!where) return control_err(1, "no such pane: " + std::to_string(pane));
  const squad::Squad* s = ws_.squad(where->first);
  // Ids, names and ordinal are copied before any command runs, so the answer does not depend on
  // `s` afterwards.
  const uint64_t squad_id = s->id, tab_id = s->tabs[where->second].id;
  const std::optional<std::string> squad_name = s->name, tab_name = s->tabs[where->second].name;
  // Ordinals count from one: tab index 0 is reported as 1.
  const uint64_t ordinal = where->second + 1;
  // The client ids are collected first so that no iterator into clients_ is held while command()
  // runs.
  std::vector<uint64_t> sized;
  for (const auto& c : clients_)
    if (!c.headless) sized.push_back(c.id);
  if (sized.empty()) return control_err(13, "no attached client to move");
  for (uint64_t client : sized) (void)command(client, proto::Command{proto::CommandVariant::FocusPane, {pane}});
  uint64_t moved = 0;
  // Counts clients that now view this tab, not commands that worked, so one that was already there
  // counts too.
  for (const auto& c : clients_) moved += c.view_squad == squad_id && c.view_tab == tab_id ? 1 : 0;
  return server_msg(ServerVariant::PaneFocused, {pane, squad_id, text_or_none(squad_name), tab_id,
                                                 text_or_none(tab_name), ordinal, moved});
}

// The shell is started first and the split made in the callback, once its pane id exists. Each
// path through the callback calls `done` once, with the new id or a refusal.
void Core::split_pane_script(uint64_t pane, tree::Dir dir, bool no_focus, PaneDone done) {
  const auto where = ws_.find_pane(pane);
  if (!where) {
    done(*this, op_refusal(1, "no such pane: " + std::to_string(pane)));
    return;
  }
  const squad::Squad* s = ws_.squad(where->first);
  SpawnOrder order;
  order.shell = true;
  order.cwd = s->origins.empty() ? std::string() : s->origins.front();
  const auto area = tab_area(s->tabs[where->second].id);
  order.rows = area.first;
  order.cols = area.second;
  // The shell starts at the size of the pane it will split; the tab's area serves only when that
  // pane has no entry.
  if (auto it = panes_.find(pane); it != panes_.end()) {
    order.rows = it->second.rows;
    order.cols = it->second.cols;
  }
  spawn_then(std::move(order), std::nullopt, [pane, dir, no_focus, done](Core& core, Result<uint64_t, std::string> r) {
    if (!r) {
      done(core, op_refusal(3, r.error()));
      return false;
    }
    // The target may have moved or gone while the shell started.
    const auto at = core.ws_.find_pane(pane);
    if (!at) {
      // The shell has an entry but no place in any tab yet, so dropping the entry with a kill is
      // enough to take it down.
      core.drop_pane_entry(*r, true);
      done(core, op_refusal(1, "no such pane: " + std::to_string(pane)));
      return false;
    }
    // Workspace and tab are looked up again from the pane id, as the callback deliberately
    // captures no pointer from before the start.
    tree::Tab& tab = core.ws_.squad(at->first)->tabs[at->second];
    const auto area = core.tab_area(tab.id);
    auto split = tree::split_at(tab.root, tree::Rect{0, 0, area.first, area.second}, pane, dir, *r);
    if (!split) {
      core.drop_pane_entry(*r, true);
      done(core, op_refusal(4, split.error().message()));
      return false;
    }
    // Without this the focus stays on whichever pane the tab had focused before.
    if (!no_focus) tab.focus = *r;
    core.push_layout(true);
    done(core, *r);
    return false;
  });
}

}  // namespace jiv::mux_server
