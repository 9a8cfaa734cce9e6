// The tabs of a workspace as scripts and the keyboard change them: create,
// rename, reorder, list, join one into another, close (a live registered worker
// protects its tab unless the close is forced) and find one by a selector text.
// Every refusal leaves the session as it was.
#include "mux/server/tabs.h"

#include <algorithm>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/server/connection.h"
#include "mux/server/control.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

using proto::ServerVariant;

namespace {

// Counted in code points, not bytes: 32 characters of three bytes each take 96 bytes.
constexpr size_t kNameChars = 32;

// Covers the C0 range, DEL and the C1 range, so line feeds and the escape character count as
// controls.
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

auto tab_refusal(uint32_t code, std::string text) { return Err(PlacementRefusal{code, std::move(text)}); }

// A text as a JSON string: quoted, with escapes.
std::string json_quoted(std::string_view s) { return json_text::compact_dumps(json_text::Json(std::string(s)), false); }

// Any state other than alive or dead reads as "Unmeasured". The refusal in tab_close skips dead
// rows, so its text shows only the other two words.
std::string_view liveness_word(agents_view::Liveness l) {
  return l == agents_view::Liveness::Alive ? "Alive" : l == agents_view::Liveness::Dead ? "Dead" : "Unmeasured";
}

}  // namespace

// Drops control characters, then trims, then cuts to the limit. Trimming comes second so that
// blanks hidden behind a control character go too: a tab, "ab", a bell, "c" and a blank become
// "abc". Bytes that don't decode are kept as they are, and the loop advances by the decoded length
// either way.
std::string sanitize_name(std::string_view raw) {
  std::string kept;
  for (size_t i = 0; i < raw.size();) {
    const auto cp = text::decode_lenient(raw, i);
    if (!cp.valid || !is_control(cp.cp)) kept.append(raw.substr(i, cp.len));
    i += cp.len;
  }
  return std::string(text::first_code_points(text::trim(kept, text::Blanks::Unicode), kNameChars));
}

// A name with nothing left after cleaning counts as no name, so a text of blanks or controls
// clears the name on a rename instead of storing an empty one.
std::optional<std::string> clean_tab_name(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string name = sanitize_name(*raw);
  if (name.empty()) return std::nullopt;
  return name;
}

// The rectangle starts at 0,0, so tree operations work in the tab's own coordinates.
tree::Rect area_rect(std::pair<uint16_t, uint16_t> area) { return tree::Rect{0, 0, area.first, area.second}; }

// Down shares the final return with any value outside the four, so the function has a result for
// every input.
tree::Dir tree_dir(proto::Dir d) {
  switch (d) {
    case proto::Dir::Left:
      return tree::Dir::Left;
    case proto::Dir::Right:
      return tree::Dir::Right;
    case proto::Dir::Up:
      return tree::Dir::Up;
    case proto::Dir::Down:
      break;
  }
  return tree::Dir::Down;
}

// Tries the numeric prefixes, then "name:", then a plain number, and takes whatever remains as a
// name. So "ordinal:3" is ordinal 3, "7" is Bare 7 and "name:7" is the name "7", which is how a
// tab with a numeric name is reached. Only the two numeric prefixes can fail: "id:x" gives: id:
// needs a number, got "x".
Result<TabSelector, std::string> parse_tab_selector(std::string_view t) {
  const auto number = [](std::string_view digits) { return text::parse_decimal<uint64_t>(digits); };
  for (auto [prefix, kind] : {std::pair{std::string_view("ordinal:"), TabSelector::Kind::Ordinal},
                              std::pair{std::string_view("id:"), TabSelector::Kind::Id}}) {
    if (t.substr(0, prefix.size()) != prefix) continue;
    const auto rest = t.substr(prefix.size());
    auto n = number(rest);
    if (!n) return Err(std::string(prefix.substr(0, prefix.size() - 1)) + ": needs a number, got " + json_quoted(rest));
    return TabSelector{kind, *n, {}};
  }
  if (t.substr(0, 5) == "name:") return TabSelector{TabSelector::Kind::Name, 0, std::string(t.substr(5))};
  if (auto n = number(t)) return TabSelector{TabSelector::Kind::Bare, *n, {}};
  return TabSelector{TabSelector::Kind::Name, 0, std::string(t)};
}

// Two outcomes turn into code 4: a target that fails to resolve, and one that resolves to no
// workspace at all. The tab verbs that take a workspace target go through here first, so they
// refuse a bad one alike.
Result<uint64_t, PlacementRefusal> Core::tab_target(const proto::PaneTarget& target,
                                                    std::optional<uint64_t> route) const {
  auto r = resolve_placement_target(ws_.squads, target, route);
  if (!r) return tab_refusal(4, r.error());
  if (!*r) return tab_refusal(4, "no target workspace");
  return **r;
}

// Errors come back as plain text because callers choose the code. An index is valid only until the
// tab list changes, so callers use it before they add, move or remove a tab.
Result<size_t, std::string> Core::resolve_tab_index(uint64_t squad_id, const proto::TabSel& sel) const {
  const squad::Squad* s = ws_.squad(squad_id);
  if (!s) return Err("no such workspace id: " + std::to_string(squad_id));
  if (s->tabs.empty()) return Err("workspace " + std::to_string(squad_id) + " has no tabs");
  return s->resolve_tab(sel);
}

// Works in two stages: the target is checked now, and the tab is added once the shell has started.
// Every path calls done once, with the new pane id or a refusal: code 4 for a bad target, 3 for a
// failed start.
void Core::tab_create(const proto::PaneTarget& target, std::optional<uint64_t> route, std::optional<std::string> name,
                      PaneDone done) {
  auto squad_id = tab_target(target, route);
  if (!squad_id) {
    done(*this, Err(squad_id.error()));
    return;
  }
  const squad::Squad* s = ws_.squad(*squad_id);
  SpawnOrder order;
  order.shell = true;
  // The shell starts in the workspace's first origin; without origins the directory is left empty.
  order.cwd = s->origins.empty() ? std::string() : s->origins.front();
  order.rows = 24;
  order.cols = 80;
  const uint64_t id = *squad_id;
  // The callback holds the workspace id, not a pointer, because the workspace may be removed or
  // moved in memory before the shell is up.
  spawn_then(std::move(order), std::nullopt,
             [id, name = clean_tab_name(name), done](Core& core, Result<uint64_t, std::string> r) {
               if (!r) {
                 done(core, tab_refusal(3, r.error()));
                 return false;
               }
               squad::Squad* s = core.ws_.squad(id);
               if (!s) {
                 // The shell is already running but has no tab to live in, so its pane entry must
                 // be dropped or it would stay behind unreachable.
                 core.drop_pane_entry(*r, true);
                 done(core, tab_refusal(3, "selected workspace vanished"));
                 return false;
               }
               core.append_tab(*s, *r);
               // append_tab puts the new tab last, which is why back() is the one to name. The
               // name is set before the layout is pushed, so clients see the tab with it.
               s->tabs.back().name = name;
               core.push_layout(true);
               done(core, *r);
               return false;
             });
}

// An absent or empty name removes the tab's name. Resolution happens before any change, so a
// refusal touches nothing.
Result<void, PlacementRefusal> Core::tab_rename(const proto::PaneTarget& target, std::optional<uint64_t> route,
                                                const proto::TabSel& sel, std::optional<std::string> name) {
  auto squad_id = tab_target(target, route);
  if (!squad_id) return Err(squad_id.error());
  auto index = resolve_tab_index(*squad_id, sel);
  if (!index) return tab_refusal(4, index.error());
  squad::Squad* s = ws_.squad(*squad_id);
  if (!s) return tab_refusal(4, "workspace vanished");
  s->tabs[*index].name = clean_tab_name(name);
  // Templates are stored under the tab's name, so a renamed tab's goes with it.
  if (template_specs_.count(s->tabs[*index].id)) persist_template_specs(*squad_id);
  push_layout(true);
  return {};
}

// Turns a destination into a relative move for reorder_tab. Both selectors are resolved against
// the order before the move: from index 3 to index 1 is a delta of -2. Moving a tab onto its own
// place succeeds without a layout push.
Result<void, PlacementRefusal> Core::tab_reorder(const proto::PaneTarget& target, std::optional<uint64_t> route,
                                                 const proto::TabSel& sel, const proto::TabSel& to) {
  auto squad_id = tab_target(target, route);
  if (!squad_id) return Err(squad_id.error());
  auto from = resolve_tab_index(*squad_id, sel);
  if (!from) return tab_refusal(4, from.error());
  auto dest = resolve_tab_index(*squad_id, to);
  if (!dest) return tab_refusal(4, dest.error());
  const squad::Squad* s = ws_.squad(*squad_id);
  if (!s) return tab_refusal(4, "workspace vanished");
  const int64_t delta = static_cast<int64_t>(*dest) - static_cast<int64_t>(*from);
  if (reorder_tab(*squad_id, s->tabs[*from].id, delta)) push_layout(true);
  return {};
}

// Returns true only if the order changed, and leaves pushing the layout to the caller.
bool Core::reorder_tab(uint64_t squad_id, uint64_t tab, int64_t delta) {
  squad::Squad* s = ws_.squad(squad_id);
  if (!s || s->tabs.empty()) return false;
  const auto it = std::find_if(s->tabs.begin(), s->tabs.end(), [&](const tree::Tab& t) { return t.id == tab; });
  if (it == s->tabs.end()) return false;
  const int64_t i = it - s->tabs.begin(), last = static_cast<int64_t>(s->tabs.size()) - 1;
  // Moves past either end stop there: with four tabs, index 1 and a delta of 5 give 6, clamped to
  // 3.
  const int64_t to = std::clamp(i + delta, int64_t{0}, last);
  if (to == i) return false;
  const bool active_in_range = s->active_tab < s->tabs.size();
  // The active tab is remembered by id because the erase and insert shift indexes.
  const uint64_t active_id = active_in_range ? s->tabs[s->active_tab].id : 0;
  tree::Tab moved = std::move(*it);
  s->tabs.erase(it);
  // The destination is the final index. After the erase the list is one shorter, so inserting at
  // the old last index appends.
  s->tabs.insert(s->tabs.begin() + to, std::move(moved));
  if (!active_in_range) {
    s->active_tab = s->tabs.size() - 1;
    return true;
  }
  // Finds the active tab's new place. With ids 10, 11, 12 and 10 active, moving 10 to the end
  // gives 11, 12, 10, and active_tab goes from 0 to 2.
  for (size_t k = 0; k < s->tabs.size(); ++k)
    if (s->tabs[k].id == active_id) s->active_tab = k;
  return true;
}

Result<std::vector<squad::TabInfo>, PlacementRefusal> Core::tab_ls(const proto::PaneTarget& target,
                                                                   std::optional<uint64_t> route) const {
  auto squad_id = tab_target(target, route);
  if (!squad_id) return Err(squad_id.error());
  const squad::Squad* s = ws_.squad(*squad_id);
  if (!s) return tab_refusal(4, "no such workspace id: " + std::to_string(*squad_id));
  return squad::tab_ls(*s);
}

// Moves the source tab's whole pane tree beside the anchor pane, then removes the emptied tab. The
// source is looked up in the anchor's workspace, so a join never crosses workspaces. The panes
// keep running: none of their entries is dropped.
Result<void, PlacementRefusal> Core::tab_join(const proto::TabSel& src, uint64_t anchor, tree::Dir dir) {
  const auto where = ws_.find_pane(anchor);
  if (!where) return tab_refusal(1, "no such anchor pane: " + std::to_string(anchor));
  auto source = resolve_tab_index(where->first, src);
  if (!source) return tab_refusal(4, source.error());
  if (*source == where->second) return tab_refusal(4, "cannot join a tab into itself");
  squad::Squad* s = ws_.squad(where->first);
  tree::Tab& into = s->tabs[where->second];
  // The graft works on a copy, so a refused one leaves the anchor's tab as it was.
  tree::Node root = into.root;
  auto grafted = tree::graft_subtree(root, area_rect(tab_area(into.id)), anchor, dir, s->tabs[*source].root);
  if (!grafted) return tab_refusal(4, grafted.error().message());
  into.root = std::move(root);
  // The id is read before the removal, since afterwards the index may name another tab. The
  // reference into the tab list must not be used past that point either.
  const uint64_t gone = s->tabs[*source].id;
  (void)ws_.remove_tab(s->id, *source);
  tab_sizes_.erase(gone);
  reanchor_views();
  push_layout(true);
  return {};
}

// Gathers the tab id and panes first, because the answer needs them after the tab is gone. Without
// force, the registry must be readable and no pane may hold a worker that isn't known to be dead.
Result<Core::TabClosed, PlacementRefusal> Core::tab_close(const proto::PaneTarget& target,
                                                          std::optional<uint64_t> route, const proto::TabSel& sel,
                                                          bool force, const AgentRowsRead* rows) {
  auto squad_id = tab_target(target, route);
  if (!squad_id) return Err(squad_id.error());
  auto index = resolve_tab_index(*squad_id, sel);
  if (!index) return tab_refusal(4, index.error());
  const squad::Squad* s = ws_.squad(*squad_id);
  if (!s || *index >= s->tabs.size()) return tab_refusal(4, "selected tab vanished");
  TabClosed closed{s->tabs[*index].id, tree::leaves(s->tabs[*index].root), false};
  if (!force) {
    // A missing registry refuses the close with code 7, since it can't be shown that no worker
    // would be lost.
    if (!rows) return tab_refusal(7, "agent registry unavailable");
    std::string lines;
    for (uint64_t pane : closed.panes)
      for (const auto& row : *rows) {
        // Pane ids are compared only within this session; the same number in another session's row
        // is a different pane.
        if (!row.mux || row.mux->session != session_ || row.mux->pane_id != pane) continue;
        // Only Dead lifts the protection. An unmeasured worker blocks the close just as a live one
        // does, and all blocking workers are listed in one refusal.
        if (row.liveness == agents_view::Liveness::Dead) continue;
        if (!lines.empty()) lines += ", ";
        lines += "pane " + std::to_string(pane) + " " + (row.jiv_id ? "jiv_id=" + *row.jiv_id : "worker=" + row.name) +
                 " liveness=" + std::string(liveness_word(row.liveness));
      }
    if (!lines.empty()) return tab_refusal(4, "tab contains protected worker(s): " + lines);
  }
  auto ends = close_tab_cascade(*squad_id, *index);
  if (!ends) return tab_refusal(4, "selected tab vanished");
  closed.ends_session = *ends;
  return closed;
}

// Does the close without asking about workers; that check belongs to the caller. Returns nullopt
// if the workspace or index doesn't exist, true if the last workspace went with the tab, and false
// otherwise.
std::optional<bool> Core::close_tab_cascade(uint64_t squad_id, size_t index) {
  squad::Squad* s = ws_.squad(squad_id);
  if (!s || index >= s->tabs.size()) return std::nullopt;
  const uint64_t tab = s->tabs[index].id;
  // Name and key are copied because removing the tab can remove the workspace, which leaves s
  // dangling, and the stored entry is still to be forgotten by them.
  const std::optional<std::string> name = s->name;
  const std::string key = s->key;
  // The panes are closed while the tab is still in the tree, and each closing is announced before
  // its entry is dropped.
  for (uint64_t pane : tree::leaves(s->tabs[index].root)) {
    emit_pane_closed(pane, squad_id, "operator", "tab closed");
    drop_pane_entry(pane, true);
  }
  const squad::TabRemoval removal = ws_.remove_tab(squad_id, index);
  tab_sizes_.erase(tab);
  // Remembers whether the tab had a template, so the stored specs are rewritten only when one was
  // taken out.
  const bool had_spec = template_specs_.erase(tab) > 0;
  if (removal != squad::TabRemoval::Kept) forget_stored_squad(name, key);
  // With no workspace left there is nothing to re-anchor or show, so the views and layout are
  // skipped.
  if (removal == squad::TabRemoval::LastSquadRemoved) return true;
  // Specs are written back only for a workspace that remains; otherwise its stored entry has just
  // been forgotten.
  if (had_spec && removal == squad::TabRemoval::Kept) persist_template_specs(squad_id);
  reanchor_views();
  push_layout(true);
  return false;
}

std::string Core::hit_line(const squad::Squad& s, size_t index) const {
  std::string name;
  if (s.name) {
    name = *s.name;
  } else {
    // An unnamed workspace gets its display name from a list built over all workspaces, one entry
    // each in order. An empty string stands in where there are no origins, so that the position
    // still matches.
    std::vector<std::string> firsts;
    size_t at = 0;
    for (size_t i = 0; i < ws_.squads.size(); ++i) {
      firsts.push_back(ws_.squads[i].origins.empty() ? std::string() : ws_.squads[i].origins.front());
      if (ws_.squads[i].id == s.id) at = i;
    }
    const auto names = squad::display_names(firsts);
    if (at < names.size()) name = names[at];
  }
  const uint64_t tab_id = index < s.tabs.size() ? s.tabs[index].id : 0;
  return "workspace=" + name + " tab=" + s.tab_label(index) + " tab_id=" + std::to_string(tab_id);
}

// Finds exactly one tab or refuses: 7 without a registry, 8 when nothing matches, 4 for a bad
// target or selector and for several matches. Nothing is changed, so the workspace pointers
// collected here stay valid throughout.
proto::ServerMsg Core::tab_where(const proto::PaneTarget& target, std::optional<uint64_t> route, const std::string& sel,
                                 const AgentRowsRead* rows) const {
  if (!rows) return control_err(7, "agent registry unavailable");
  auto selector = parse_tab_selector(sel);
  if (!selector) return control_err(4, selector.error());
  std::vector<const squad::Squad*> candidates;
  // With the current route as target the search covers every workspace, unlike the other verbs,
  // which would settle on one. An explicit target narrows it to that workspace.
  if (std::holds_alternative<proto::PaneTarget::CurrentRoute>(target.v)) {
    for (const auto& s : ws_.squads) candidates.push_back(&s);
  } else {
    auto id = tab_target(target, route);
    if (!id) return control_err(id.error().code, id.error().message);
    candidates.push_back(ws_.squad(*id));
  }
  using Hit = std::pair<const squad::Squad*, size_t>;
  // The hits of one tab selection across the candidates; a refusal other than "no tab ..." ends the query.
  const auto match = [&](const proto::TabSel& one, std::vector<Hit>& hits) -> std::optional<std::string> {
    for (const squad::Squad* s : candidates) {
      auto r = s->resolve_tab(one);
      if (r)
        hits.emplace_back(s, *r);
      else if (r.error().substr(0, 7) != "no tab ")
        return r.error();
    }
    return std::nullopt;
  };
  using K = TabSelector::Kind;
  std::vector<Hit> hits;
  const uint64_t n = selector->number;
  // A bare number is tried both as an ordinal and as an id. A lone id hit wins if no ordinal
  // matches, and several ordinal hits with no id hit go on to the general list of matches below.
  if (selector->kind == K::Bare) {
    std::vector<Hit> as_ordinal, as_id;
    if (auto e = match(proto::TabSel{proto::TabSel::Kind::Index, n, {}}, as_ordinal)) return control_err(4, *e);
    if (auto e = match(proto::TabSel{proto::TabSel::Kind::Id, n, {}}, as_id)) return control_err(4, *e);
    if (as_ordinal.empty() && as_id.size() == 1) {
      hits = as_id;
    } else if (as_ordinal.size() >= 2 && as_id.empty()) {
      hits = as_ordinal;
    } else {
      hits = as_ordinal;
      // The two readings are merged by tab id, so a tab that matches both ways counts once. For
      // "2", a tab at ordinal 2 with id 2 is one hit, but a tab at ordinal 2 with id 7 beside
      // another tab with id 2 is ambiguous.
      for (const Hit& b : as_id) {
        const uint64_t id = b.first->tabs[b.second].id;
        if (std::none_of(hits.begin(), hits.end(), [&](const Hit& a) { return a.first->tabs[a.second].id == id; }))
          hits.push_back(b);
      }
      if (hits.empty())
        return control_err(8, "no tab at ordinal " + std::to_string(n) + " and no tab with id " + std::to_string(n));
      if (hits.size() > 1) {
        const auto line = [&](const std::vector<Hit>& h) {
          return h.empty() ? std::string() : hit_line(*h.front().first, h.front().second);
        };
        return control_err(4, "bare number " + std::to_string(n) + " is ambiguous: " + line(as_ordinal) +
                                  " as an ordinal, " + line(as_id) + " as an id; use ordinal:" + std::to_string(n) +
                                  " or id:" + std::to_string(n));
      }
    }
  } else {
    proto::TabSel one;
    one.kind = selector->kind == K::Ordinal ? proto::TabSel::Kind::Index
               : selector->kind == K::Id    ? proto::TabSel::Kind::Id
                                            : proto::TabSel::Kind::Name;
    one.number = n;
    one.name = selector->name;
    if (auto e = match(one, hits)) return control_err(4, *e);
    if (hits.empty())
      return control_err(8, selector->kind == K::Ordinal ? "no tab at ordinal " + std::to_string(n)
                            : selector->kind == K::Id    ? "no tab with id " + std::to_string(n)
                                                         : "no tab named " + selector->name);
  }
  // Each candidate gives at most one hit per reading, so several hits left here come from
  // different workspaces, and the refusal lists one line for each.
  if (hits.size() > 1) {
    std::string lines;
    for (const Hit& h : hits) lines += (lines.empty() ? "" : "\n") + hit_line(*h.first, h.second);
    return control_err(
        4, "selector " + json_quoted(sel) + " matches " + std::to_string(hits.size()) + " workspaces:\n" + lines);
  }
  const auto& [s, index] = hits.front();
  const tree::Tab& tab = s->tabs[index];
  proto::List panes;
  for (uint64_t pane : tree::leaves(tab.root)) {
    json_text::Json occupant = json_text::Json::object();
    occupant["pane_id"] = pane;
    // Every pane is listed, including those without an agent; jiv_id is null when no row is bound
    // or the row has none.
    const auto* row = mux_agents::bound_row(*rows, session_, pane);
    occupant["jiv_id"] = row && row->jiv_id ? json_text::Json(*row->jiv_id) : json_text::Json(nullptr);
    panes.items.emplace_back(proto::RawJson{json_text::compact_dumps(occupant, false)});
  }
  return server_msg(ServerVariant::TabLocation, {s->id, text_or_none(s->name), tab.id, text_or_none(tab.name),
                                                 uint64_t{index + 1}, tab.focus, std::move(panes)});
}

}  // namespace jiv::mux_server
