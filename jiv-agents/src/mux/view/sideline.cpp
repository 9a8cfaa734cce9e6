// The sideline's rows: built from the view, and kept until what they are built
// from changes, so a row index means the same list for every reader in between.

#include <algorithm>
#include <chrono>

#include "mux/view/agent_group.h"
#include "mux/view/agent_sort.h"
#include "mux/view/card_rows.h"
#include "mux/view/lattice.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/view.h"

namespace jiv::client {

using proto::AgentRow;
using K = DisplayRow::Kind;
using lattice::State;

// The text that identifies a squad's section. Squads that yield the same text share one entry in
// `section_views`, and everything that builds or looks up a Squad key has to go through here for
// the two to match.
std::string squad_key(const proto::SquadMeta& w) { return w.canonical_cwd.empty() ? w.name : w.canonical_cwd; }

namespace {

// The agents in lineage order with their depths: children under their parents
// (by the harness session that spawned them), a cycle broken at the row met
// first, depths held at 8.
struct Lineage {
  std::vector<const AgentRow*> order;
  // The two lists grow together in `lineage`, so a depth is only meaningful at the index of its
  // agent.
  std::vector<uint8_t> depths;  ///< by position in `order`
};

// Links each row to its spawner by index, measures depths by walking up the links, then lists the
// tree from the top down. The result holds each input row once. Only the rows passed in can be
// parents, so a child whose parent was filtered out beforehand becomes a root.
Lineage lineage(const std::vector<const AgentRow*>& rows) {
  const size_t n = rows.size();
  std::map<std::string, size_t> by_session;
  // `emplace` leaves an existing entry alone, so when two rows carry the same session the earlier
  // one gets the children.
  for (size_t i = 0; i < n; ++i)
    if (rows[i]->harness_session_id) by_session.emplace(*rows[i]->harness_session_id, i);
  std::vector<std::optional<size_t>> parent(n);
  for (size_t i = 0; i < n; ++i) {
    const AgentRow& r = *rows[i];
    if (r.lineage_kind != "child" || !r.spawned_by_session) continue;
    auto it = by_session.find(*r.spawned_by_session);
    // A row that names itself as its spawner, or one whose spawner is not in `rows`, keeps no
    // parent and counts as a root.
    if (it != by_session.end() && it->second != i) parent[i] = it->second;
  }
  std::vector<std::optional<uint8_t>> depth(n);
  for (size_t i = 0; i < n; ++i) {
    if (depth[i]) continue;
    // Climbs from row i until it meets a known depth, a root or a row already on this walk. Depths
    // are filled in only afterwards, because each one needs its parent's first.
    std::vector<size_t> walk;
    std::vector<bool> on_walk(n, false);
    size_t cur = i;
    for (;;) {
      if (depth[cur]) break;
      // With A and B naming each other as parent, the walk goes A, B and back to A. A gets depth 0
      // here, and the unwinding below gives B depth 1.
      if (!parent[cur] || on_walk[cur]) {
        depth[cur] = 0;  // a root, or the row where a cycle closes
        break;
      }
      on_walk[cur] = true;
      walk.push_back(cur);
      cur = *parent[cur];
    }
    // Runs from the topmost row down, so the parent's depth is set by the time a child asks for
    // it. The row that closed a cycle is on the walk too and keeps its 0.
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      if (depth[*it]) continue;
      size_t p = *parent[*it];
      // The cap comes before the narrowing to a byte: a child of a row at depth 8 is again at 8.
      depth[*it] = static_cast<uint8_t>(depth[p] ? std::min(*depth[p] + 1, 8) : 1);
    }
  }
  std::vector<std::vector<size_t>> children(n);
  std::vector<bool> has_parent(n, false);
  for (size_t i = 0; i < n; ++i)
    if (parent[i]) {
      children[*parent[i]].push_back(i);
      has_parent[i] = true;
    }
  Lineage out;
  std::vector<bool> placed(n, false);
  // Places a row and then its children, in input order. The lambda takes itself as an argument in
  // order to recurse, and `placed` is what ends the recursion inside a cycle.
  auto place = [&](auto&& self, size_t i) -> void {
    if (placed[i]) return;
    placed[i] = true;
    out.order.push_back(rows[i]);
    out.depths.push_back(depth[i].value_or(0));
    for (size_t c : children[i]) self(self, c);
  };
  // Starts from the roots and from the rows where a cycle was broken. The latter do have a parent,
  // so testing `has_parent` alone would pass them over.
  for (size_t i = 0; i < n; ++i)
    if (!has_parent[i] || depth[i] == 0) place(place, i);
  // Catches rows the first pass did not reach; those already placed return at once.
  for (size_t i = 0; i < n; ++i) place(place, i);
  return out;
}

// Rows and depths are parallel lists, so additions go through here to keep them the same length.
void push(Rows& out, DisplayRow row, uint8_t depth = 0) {
  out.rows.push_back(std::move(row));
  out.depths.push_back(depth);
}

DisplayRow of_kind(K k) {
  DisplayRow r;
  r.kind = k;
  return r;
}

// The item points at the agent in the layout and does not copy it, so it is good only while that
// agents array stays where it is.
DisplayRow agent_item(const AgentRow* a) {
  DisplayRow r;
  r.kind = K::AgentItem;
  r.agent = a;
  return r;
}

}  // namespace

// The view of a section nobody has set: live agents only once more than half of its agents have
// exited. 3 exited of 5 gives 6 > 5 and LiveOnly; 2 of 4 gives 4 > 4, which fails, and stays
// Expanded. An empty section is Expanded too.
SectionView View::expanded_or_live_only(const SectionKey& key) const {
  if (key.kind == SectionKey::Kind::Group) return SectionView::Expanded;
  size_t total = 0, exited = 0;
  auto count = [&](const AgentRow& a) {
    ++total;
    exited += a.exited ? 1 : 0;
  };
  if (key.kind == SectionKey::Kind::Squad) {
    const proto::SquadMeta* w = nullptr;
    for (const auto& s : layout_.workspaces)
      if (squad_key(s) == key.text) {
        w = &s;
        break;
      }
    if (!w) return SectionView::Expanded;
    for (const auto& a : layout_.agents)
      if (a.squad == w->id) count(a);
  } else {
    // Counts the agents with no squad, or with a squad id that no workspace has.
    // `tree_rows_with_depths` picks the members of its last section by the same test, and the two
    // must agree.
    for (const auto& a : layout_.agents) {
      bool known = a.squad && std::any_of(layout_.workspaces.begin(), layout_.workspaces.end(),
                                          [&](const proto::SquadMeta& s) { return s.id == *a.squad; });
      if (!known) count(a);
    }
  }
  return 2 * exited > total ? SectionView::LiveOnly : SectionView::Expanded;
}

// A stored choice wins. Without one, a squad is open only if it is the active workspace, while the
// other kinds of section go by their share of exited agents.
SectionView View::section_view(const SectionKey& key) const {
  if (auto it = section_views.find(key); it != section_views.end()) return it->second;
  if (key.kind != SectionKey::Kind::Squad) return expanded_or_live_only(key);
  for (const auto& w : layout_.workspaces)
    if (w.id == layout_.active_workspace) return squad_key(w) == key.text ? expanded_or_live_only(key) : SectionView::Collapsed;
  return SectionView::Collapsed;
}

// Builds the unsorted list in one of two shapes: flat groups by status, team or directory, or
// workspaces with lineage, an idle fold and a closing section for agents that belong to none. Rows
// point into `layout_.agents`.
Rows View::tree_rows_with_depths() const {
  Rows out;
  const auto& wss = layout_.workspaces;
  if (grouping != AgentGroup::Workspace) {
    std::vector<std::pair<std::string, std::vector<const AgentRow*>>> groups;
    auto push_to = [&](const std::string& name, const AgentRow* a) {
      // A linear search over a vector keeps the groups in the order their first agent appears,
      // which a map would not.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
      if (it == groups.end()) groups.push_back({name, {a}});
      else it->second.push_back(a);
    };
    if (grouping == AgentGroup::Status) {
      // The three groups are laid down first so their order is fixed whatever the agents' order.
      // `g` below indexes into this list, and groups left empty are skipped when the rows are
      // made.
      groups = {{"Needs input", {}}, {"Working", {}}, {"Completed", {}}};
      for (const auto& a : layout_.agents) {
        State s = lattice::agent_state(a);
        size_t g = s == State::NeedsAttention || s == State::DoneUnseen ? 0
                   : s == State::Working || s == State::Unmeasured     ? 1
                                                                         : 2;
        groups[g].second.push_back(&a);
      }
    } else {
      for (const auto& a : layout_.agents) {
        if (grouping == AgentGroup::Team)
          push_to(agent_group::team_lead_name(layout_.agents, a).value_or("~ unteamed"), &a);
        else
          push_to(a.cwd_base.value_or("(no cwd)"), &a);
      }
    }
    for (const auto& [name, members] : groups) {
      if (members.empty()) continue;
      if (!out.rows.empty()) push(out, DisplayRow{});
      SectionKey key{SectionKey::Kind::Group, name};
      SectionView v = section_view(key);
      DisplayRow h;
      h.kind = K::SectionHeader;
      h.key = key;
      h.title = name;
      // Counts all members, including exited ones that a LiveOnly view leaves out below.
      h.rollup = state_rollup(members);
      h.view = v;
      push(out, std::move(h));
      if (v == SectionView::Collapsed) continue;
      for (const AgentRow* a : members)
        if (!(v == SectionView::LiveOnly && a->exited)) push(out, agent_item(a));
    }
    return out;
  }

  for (size_t i = 0; i < wss.size(); ++i) {
    const auto& w = wss[i];
    if (wss.size() >= 2 && i > 0) push(out, DisplayRow{});
    DisplayRow header;
    header.kind = K::WorkspaceHeader;
    header.workspace = w.id;
    push(out, std::move(header));
    SectionKey key{SectionKey::Kind::Squad, squad_key(w)};
    SectionView v = section_view(key);
    // The header is already in the list, so a collapsed workspace still shows its band.
    if (v == SectionView::Collapsed) continue;
    std::vector<const AgentRow*> members;
    for (const auto& a : layout_.agents)
      if (a.squad == w.id && !(v == SectionView::LiveOnly && a.exited)) members.push_back(&a);
    // Exited agents are gone from `members` by now in a LiveOnly section, so their children move
    // up.
    Lineage tree = lineage(members);
    // Idle agents beyond what the section's active ones leave room for are folded.
    size_t active = 0, idle = 0;
    for (const AgentRow* a : tree.order) {
      State s = lattice::agent_state(*a);
      active += s == State::Working || s == State::NeedsAttention || s == State::DoneUnseen ? 1 : 0;
      idle += s == State::Idle ? 1 : 0;
    }
    // Active and idle agents share 8 places. With 3 active, 5 idle ones stay, and of 7 idle the
    // fold row counts 2. From 8 active on the allowance is 0; the test also keeps the unsigned
    // subtraction from wrapping.
    const size_t allowance = active >= 8 ? 0 : 8 - active;
    const bool show_idle = sections_showing_idle.contains(key);
    std::vector<const AgentRow*> kept;
    size_t idle_kept = 0;
    for (const AgentRow* a : tree.order) {
      bool is_idle = lattice::agent_state(*a) == State::Idle;
      // Only idle agents can be held back, and the first ones in lineage order take the free
      // places.
      if (show_idle || !is_idle || idle_kept < allowance) {
        kept.push_back(a);
        idle_kept += is_idle ? 1 : 0;
      }
    }
    // Folding may have removed a parent, so depths are worked out again over what is left: a
    // working child of a folded idle agent goes to depth 0. The order remains that of `kept`.
    Lineage depths = lineage(kept);
    std::map<const AgentRow*, uint8_t> depth_of;
    for (size_t k = 0; k < depths.order.size(); ++k) depth_of[depths.order[k]] = depths.depths[k];
    for (const AgentRow* a : kept) push(out, agent_item(a), depth_of[a]);
    // The fold row is there whether or not the idle agents are shown. `folded` is the same number
    // in both cases and `expanded` tells them apart.
    if (idle > allowance) {
      DisplayRow fold;
      fold.kind = K::IdleFold;
      fold.key = key;
      fold.folded = idle - allowance;
      fold.expanded = show_idle;
      push(out, std::move(fold));
    }
  }
  if (wss.size() >= 2) push(out, DisplayRow{});
  push(out, of_kind(K::NewWorkspace));

  std::vector<const AgentRow*> elsewhere;
  for (const auto& a : layout_.agents) {
    bool known = a.squad && std::any_of(wss.begin(), wss.end(), [&](const proto::SquadMeta& s) { return s.id == *a.squad; });
    if (!known) elsewhere.push_back(&a);
  }
  if (elsewhere.empty()) return out;
  if (wss.size() >= 2) push(out, DisplayRow{});
  SectionKey key{SectionKey::Kind::Elsewhere, ""};
  SectionView v = section_view(key);
  DisplayRow h;
  h.kind = K::SectionHeader;
  h.key = key;
  h.title = "~ elsewhere";
  h.rollup = state_rollup(elsewhere);
  h.view = v;
  push(out, std::move(h));
  if (v == SectionView::Collapsed) return out;
  std::vector<const AgentRow*> live;
  for (const AgentRow* a : elsewhere)
    if (!(v == SectionView::LiveOnly && a->exited)) live.push_back(a);
  Lineage tree = lineage(live);
  for (size_t k = 0; k < tree.order.size(); ++k) push(out, agent_item(tree.order[k]), tree.depths[k]);
  return out;
}

// Sorts each unbroken run of agent rows by itself, so agents stay inside their section and
// headers, separators and folds keep their places. Depths travel with their rows.
Rows View::sort_agent_runs(Rows tree) const {
  const std::map<std::string, uint8_t> needs = need_ranks(needs_queue());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The context holds pointers to the pins, the manual order and the local `needs`, so it must not
  // outlive this call. A clock before the epoch counts as 0 instead of wrapping.
  const agent_sort::SortContext ctx{&pins, &manual_order, secs.count() > 0 ? static_cast<uint64_t>(secs.count()) : 0,
                                    &needs};
  Rows out;
  std::vector<agent_sort::Block> pending;
  auto flush = [&] {
    agent_sort::append_sorted_agent_group(out, std::move(pending), sort, ctx);
    // A moved-from vector has no promised contents, so it is emptied before the next run is
    // collected.
    pending.clear();
  };
  for (size_t i = 0; i < tree.rows.size(); ++i) {
    if (tree.rows[i].kind == K::AgentItem) {
      const AgentRow* head = tree.rows[i].agent;
      pending.push_back(agent_sort::Block{{{std::move(tree.rows[i]), tree.depths[i]}}, head});
      continue;
    }
    flush();
    push(out, std::move(tree.rows[i]), tree.depths[i]);
  }
  // The last run may have no other row after it to trigger the flush.
  flush();
  return out;
}

// The table builder adds its header and empty line; the card expansion is the last step.
Rows View::table_rows_with_depths() const {
  Rows tree = sort_agent_runs(tree_rows_with_depths());
  Rows out;
  if (!card_layout || card_head) push(out, of_kind(K::ColumnHeader));
  // Looks at the rows, not at the layout: agents hidden in collapsed sections also lead to the
  // NoAgents row.
  bool any_agent = std::any_of(tree.rows.begin(), tree.rows.end(), [](const DisplayRow& r) { return r.kind == K::AgentItem; });
  if (!any_agent) push(out, of_kind(K::NoAgents));
  for (size_t i = 0; i < tree.rows.size(); ++i) push(out, std::move(tree.rows[i]), tree.depths[i]);
  return card_rows::expand(std::move(out), card_layout, card_head);
}

Rows View::display_rows_with_depths() const {
  switch (density) {
    case Density::Slim: {
      // Slim keeps headers and live agents in tree order, without the sort. Separators, folds and
      // the new-workspace row drop out, so its indices do not match those of the other densities.
      Rows tree = tree_rows_with_depths(), out;
      for (size_t i = 0; i < tree.rows.size(); ++i) {
        const DisplayRow& r = tree.rows[i];
        bool keep = r.kind == K::SectionHeader || r.kind == K::WorkspaceHeader ||
                    (r.kind == K::AgentItem && !r.agent->exited);
        if (keep) push(out, r, tree.depths[i]);
      }
      return out;
    }
    case Density::Regular: return sort_agent_runs(tree_rows_with_depths());
    case Density::Extended: return table_rows_with_depths();
  }
  return {};
}

namespace {

// Whatever the row builders come to read must be compared here and filled in by
// `painted_rows_shared`, or a stale list is served. The agents' address matters besides the
// generation, since a copied view can have the same generation while its agents live elsewhere.
bool same_inputs(const SidelineRowsKey& k, const View& v, const LayoutView& l, uint64_t generation) {
  return k.layout_generation == generation && k.agents == l.agents.data() && k.grouping == v.grouping &&
         k.density == v.density && k.table_rows_on == v.table_rows_on && k.card_layout == v.card_layout &&
         k.card_head == v.card_head && k.section_views == v.section_views && k.showing_idle == v.sections_showing_idle &&
         k.sort == v.sort && k.pins == v.pins && k.manual_order == v.manual_order &&
         k.needs_generation == v.needs_generation();
}

// The facts of each workspace band, from one pass over the agents.
std::vector<BandFacts> band_facts(const View& v, const Rows& rows, const LayoutView& l) {
  std::map<uint64_t, std::vector<const AgentRow*>> members;
  for (const auto& a : l.agents)
    if (a.squad) members[*a.squad].push_back(&a);
  std::map<uint64_t, const proto::SquadMeta*> by_id;
  for (const auto& w : l.workspaces) by_id.emplace(w.id, &w);
  // One entry per row, so bands are looked up by row index. Rows other than workspace bands keep
  // the defaults.
  std::vector<BandFacts> out(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (rows.rows[i].kind != K::WorkspaceHeader) continue;
    const uint64_t id = rows.rows[i].workspace;
    if (auto w = by_id.find(id); w != by_id.end())
      out[i].view = v.section_view(SectionKey{SectionKey::Kind::Squad, squad_key(*w->second)});
    if (auto it = members.find(id); it != members.end()) out[i].rollup = state_rollup(it->second);
  }
  return out;
}

}  // namespace

// Hands out the kept list while its key still matches, and otherwise builds a new one. Callers may
// compare the pointers to learn whether the rows changed, as the panel's key does.
std::shared_ptr<const SidelineRows> View::painted_rows_shared() const {
  if (rows_memo_ && same_inputs(rows_memo_->key, *this, layout_, layout_generation_)) return rows_memo_;
  auto fresh = std::make_shared<SidelineRows>();
  // Filled by position, so the order must be that of the fields in `SidelineRowsKey`.
  fresh->key = SidelineRowsKey{layout_generation_, layout_.agents.data(), grouping, density, table_rows_on,
                               card_layout, card_head, section_views, sections_showing_idle, sort, pins,
                               manual_order, needs_generation_};
  // The full-screen table takes precedence over the density.
  fresh->rows = table_rows_on ? table_rows_with_depths() : display_rows_with_depths();
  fresh->bands = band_facts(*this, fresh->rows, layout_);
  rows_memo_ = std::move(fresh);
  return rows_memo_;
}

// Copies the whole list; `painted_rows_shared` gives the same rows without the copy.
Rows View::painted_rows_with_depths() const { return painted_rows_shared()->rows; }

SidelinePanel& View::painted_sideline() const {
  // A copied view starts with its own panel: the kept cells are this view's.
  if (!panel_memo_ || panel_memo_->owner != this) {
    // Replaces only this view's pointer, so the view it was copied from keeps its panel.
    panel_memo_ = std::make_shared<SidelinePanel>();
    panel_memo_->owner = this;
  }
  return *panel_memo_;
}

}  // namespace jiv::client
