// Where a freshly spawned pane goes: a split of a tab, a new tab or a new
// workspace, inside the size floor and the per-tab cap, or a refusal that
// removes the pane so none is left outside the layout.
#include "base/text/text.h"
#include "mux/server/core.h"
#include "mux/server/tabs.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

namespace {

bool is_new(const std::optional<proto::TabSel>& t) { return t && t->kind == proto::TabSel::Kind::New; }

std::string cap_text(std::string_view lead, size_t count, uint64_t cap) {
  return std::string(lead) + " refused: target tab has " + std::to_string(count) + " panes and the cap is " +
         std::to_string(cap) + ". Use --workspace <name> to place this worker elsewhere";
}

}  // namespace

// The pane becomes both the new tab's root leaf and its focus, so a later split aimed at the tab's
// focus finds a leaf. The squad's active tab is left alone, and callers read the new id back from
// tabs.back().
void Core::append_tab(squad::Squad& s, uint64_t pane) {
  tree::Tab tab;
  tab.root = tree::Node::leaf(pane);
  tab.id = next_tab_id();
  tab.focus = pane;
  s.tabs.push_back(std::move(tab));
}

// Drops the pane's entry before handing back the error, so a caller that gets a refusal has no
// pane to clean up. Code 3 marks a workspace that is gone; code 4 marks a request that cannot be
// met.
Result<PlacedPane, PlacementRefusal> Core::refuse(uint64_t pane, uint32_t code, std::string message) {
  drop_pane_entry(pane);
  return Err(PlacementRefusal{code, std::move(message)});
}

// Turns a target into a workspace id before anything is placed. A current-route target returns the
// route as given, possibly empty and not checked against squads, so place_with looks the workspace
// up again.
Result<std::optional<uint64_t>, std::string> Core::resolve_placement_target(const std::vector<squad::Squad>& squads,
                                                                           const proto::PaneTarget& target,
                                                                           std::optional<uint64_t> route) {
  if (std::holds_alternative<proto::PaneTarget::CurrentRoute>(target.v)) return route;
  if (auto* id = std::get_if<proto::PaneTarget::SquadId>(&target.v)) {
    for (const auto& s : squads)
      if (s.id == id->id) return std::optional<uint64_t>(s.id);
    return Err("no such workspace id: " + std::to_string(id->id));
  }
  // std::get throws on another alternative, so a new kind of target needs its own branch above
  // this line.
  const std::string name(text::trim(std::get<proto::PaneTarget::SquadName>(target.v).name));
  if (name.empty()) return Err(std::string("workspace name cannot be blank"));
  std::vector<std::string> firsts;
  // A workspace without origins still adds an empty string, which keeps firsts and names on the
  // same index as squads.
  for (const auto& s : squads) firsts.push_back(s.origins.empty() ? std::string() : s.origins.front());
  const auto names = squad::display_names(firsts);
  std::optional<uint64_t> hit;
  for (size_t i = 0; i < squads.size(); ++i) {
    // A set name hides the derived one: once workspace 2 is named "api", the "s" derived from /s
    // no longer finds it. The scan goes on after a hit so that a second match is refused instead
    // of the first being picked.
    if ((squads[i].name ? *squads[i].name : names[i]) != name) continue;
    if (hit) return Err("ambiguous workspace name: " + name);
    hit = squads[i].id;
  }
  if (!hit) return Err("no such workspace: " + name);
  return hit;
}

// The pane already exists; this gives it a place. With a route it halves the active tab's focus
// when a split is asked, else gets a tab of its own; without a route it founds a workspace at
// origin. On an error the pane's entry is already dropped.
Result<PlacedPane, std::string> Core::place_spawned_pane(std::optional<uint64_t> route, const std::string& origin,
                                                         uint64_t pane, std::optional<tree::Dir> split) {
  if (route) {
    squad::Squad* s = ws_.squad(*route);
    if (!s) {
      drop_pane_entry(pane);
      return Err(std::string("selected workspace vanished"));
    }
    if (split && !s->tabs.empty()) {
      auto& tab = s->tabs[s->active_index()];
      const auto area = tab_area(tab.id);
      if (tree::split_at(tab.root, tree::Rect{0, 0, area.first, area.second}, tab.focus, *split, pane)) {
        // Focus follows the new pane here, so repeated splits halve the newest one; the splits
        // place_with makes itself leave the focus where it was.
        tab.focus = pane;
        return PlacedPane{s->id, tab.id, false};
      }
      append_tab(*s, pane);
      // The last field tells callers that a wanted split became a tab; a tab opened because no
      // split was asked reports false.
      return PlacedPane{s->id, s->tabs.back().id, true};
    }
    append_tab(*s, pane);
    return PlacedPane{s->id, s->tabs.back().id, false};
  }
  const uint64_t id = add_workspace(origin, pane);
  topology_dirty_ = true;
  flush_topology();
  return PlacedPane{id, ws_.squad(id)->tabs.front().id, false};
}

Result<PlacedPane, PlacementRefusal> Core::place_with(std::optional<uint64_t> route, const std::string& origin,
                                                      uint64_t pane, const proto::PanePlacement& pl) {
  using tree::SplitError;
  // Fit mode: the first tab with room, else a new tab.
  if (pl.fit) {
    if (!route) {
      auto r = place_spawned_pane(std::nullopt, origin, pane, std::nullopt);
      // place_spawned_pane has already dropped the pane on error, so this builds the refusal
      // directly; refuse would drop it a second time.
      if (!r) return Err(PlacementRefusal{3, r.error()});
      return *r;
    }
    squad::Squad* s = ws_.squad(*route);
    if (!s) return refuse(pane, 3, "selected workspace vanished");
    bool refused_for_size = false;
    // Tabs are tried in order, halving each one's focus downwards. With a cap of 3 and tabs of 3
    // and 1 panes, the first is skipped and the second takes the pane.
    for (auto& tab : s->tabs) {
      if (pl.max_panes && tree::leaves(tab.root).size() >= *pl.max_panes) continue;
      const auto area = tab_area(tab.id);
      auto r = tree::split_at(tab.root, tree::Rect{0, 0, area.first, area.second}, tab.focus, tree::Dir::Down, pane);
      if (r) return PlacedPane{s->id, tab.id, false};
      refused_for_size = refused_for_size || r.error().kind == SplitError::Kind::TooSmall;
    }
    append_tab(*s, pane);
    return PlacedPane{s->id, s->tabs.back().id, refused_for_size};
  }
  // Exact mode: the anchor's tab or nothing.
  if (pl.at && pl.fallback == proto::PlacementFallback::Refuse) {
    const uint64_t anchor = *pl.at;
    // Yields the workspace id and the tab index. The anchor decides the workspace here, not the
    // route; a target or tab selector is just checked against it.
    auto where = ws_.find_pane(anchor);
    if (!where) return refuse(pane, 4, "anchor pane " + std::to_string(anchor) + " no longer exists");
    if (!std::holds_alternative<proto::PaneTarget::CurrentRoute>(pl.target.v)) {
      auto t = resolve_placement_target(ws_.squads, pl.target, std::nullopt);
      if (!t || *t != std::optional<uint64_t>(where->first))
        return refuse(pane, 4, "anchor pane " + std::to_string(anchor) + " is not in the requested workspace");
    }
    if (is_new(pl.tab)) return refuse(pane, 4, "exact placement cannot combine --at with a new-tab selector");
    squad::Squad* s = ws_.squad(where->first);
    if (pl.tab) {
      auto idx = s->resolve_tab(*pl.tab);
      if (!idx || *idx != where->second)
        return refuse(pane, 4, "anchor pane " + std::to_string(anchor) + " is not in the requested tab");
    }
    auto& tab = s->tabs[where->second];
    const size_t count = tree::leaves(tab.root).size();
    // The new pane is not in count yet, so equality refuses: 3 panes under a cap of 3 would become
    // 4.
    if (pl.max_panes && count >= *pl.max_panes) return refuse(pane, 4, cap_text("exact placement", count, *pl.max_panes));
    const auto area = tab_area(tab.id);
    auto r = tree::split_at(tab.root, tree::Rect{0, 0, area.first, area.second}, anchor,
                            tree_dir(pl.split.value_or(proto::Dir::Down)), pane);
    if (r) return PlacedPane{s->id, tab.id, false};
    if (r.error().kind == SplitError::Kind::TooSmall)
      return refuse(pane, 4, "exact placement cannot fit: a resulting pane would be below the minimum size");
    return refuse(pane, 4, r.error().message());
  }
  if (!pl.at && !pl.tab) {
    std::optional<tree::Dir> side;
    if (pl.split) side = tree_dir(*pl.split);
    auto r = place_spawned_pane(route, origin, pane, side);
    if (!r) return Err(PlacementRefusal{3, r.error()});
    return *r;
  }
  if (!route) return refuse(pane, 4, "a --tab/--at placement needs a resolved workspace");
  squad::Squad* s = ws_.squad(*route);
  if (!s) return refuse(pane, 3, "selected workspace vanished");
  size_t index = 0;
  if (is_new(pl.tab)) {
    append_tab(*s, pane);
    return PlacedPane{s->id, s->tabs.back().id, false};
  }
  if (pl.tab) {
    auto idx = s->resolve_tab(*pl.tab);
    if (!idx) return refuse(pane, 4, idx.error());
    index = *idx;
  } else {
    if (s->tabs.empty()) return refuse(pane, 4, "workspace " + std::to_string(s->id) + " has no tabs");
    // With an anchor but no selector the target is the active tab, not the anchor's own, so an
    // anchor in another tab is refused below.
    index = s->active_index();
  }
  auto& tab = s->tabs[index];
  const size_t count = tree::leaves(tab.root).size();
  if (pl.max_panes && count >= *pl.max_panes) return refuse(pane, 4, cap_text("placement", count, *pl.max_panes));
  const uint64_t at = pl.at ? *pl.at : tab.focus;
  const auto leaves = tree::leaves(tab.root);
  if (std::find(leaves.begin(), leaves.end(), at) == leaves.end())
    return refuse(pane, 4, "anchor pane " + std::to_string(at) + " is not in the target tab");
  const auto area = tab_area(tab.id);
  auto r = tree::split_at(tab.root, tree::Rect{0, 0, area.first, area.second}, at,
                          tree_dir(pl.split.value_or(proto::Dir::Down)), pane);
  if (r) return PlacedPane{s->id, tab.id, false};
  if (r.error().kind != SplitError::Kind::TooSmall) return refuse(pane, 4, r.error().message());
  if (pl.fallback == proto::PlacementFallback::Refuse)
    return refuse(pane, 4, "placement cannot fit: a resulting pane would be below the minimum size");
  append_tab(*s, pane);
  return PlacedPane{s->id, s->tabs.back().id, true};
}

// Foretells how many panes the tab to be split holds, for a check before a process is started.
// Zero stands for a placement that opens a tab or workspace, and also for one that does not
// resolve, which is left for place_with to judge.
size_t Core::placement_pane_count(bool has_route, std::optional<uint64_t> route,
                                  const proto::PanePlacement& pl) const {
  if (is_new(pl.tab) || !(has_route && (pl.tab || pl.at || pl.split))) return 0;
  const squad::Squad* s = route ? ws_.squad(*route) : nullptr;
  if (!s) return 0;
  size_t index = 0;
  if (pl.at) {
    auto where = ws_.find_pane(*pl.at);
    if (!where || where->first != s->id) return 0;
    index = where->second;
  } else if (!pl.tab) {
    if (s->tabs.empty()) return 0;
    index = s->active_index();
  } else {
    auto idx = s->resolve_tab(*pl.tab);
    if (!idx) return 0;
    index = *idx;
  }
  return index < s->tabs.size() ? tree::leaves(s->tabs[index].root).size() : 0;
}

std::optional<uint64_t> Core::resolve_local_pane(std::string_view reference) const {
  return mux_server::resolve_local_pane(reference, held_workers_, registry_rows_, session_,
                                        [this](uint64_t pane) { return panes_.count(pane) > 0; });
}

}  // namespace jiv::mux_server
