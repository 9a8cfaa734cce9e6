/*
 * Keeps the sideline's selection and scroll offset in step with its rows. The selection is a plain
 * index into the painted rows, so it loses its meaning when rows are added, folded or sorted. Code
 * that changes the rows therefore reads the selected agent's name first, changes the view, then
 * looks that name up in the newly painted rows and falls back to a nearby selectable row. The
 * scroll offset is settled last, because it depends on both the row count and the selection.
 */
#include "mux/view/sideline_select.h"

#include <algorithm>

#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"

namespace jiv::client {

namespace {

using K = DisplayRow::Kind;
using Col = view_store::AgentSortColumn;

// Only the agent's main row matches; detail and message rows can carry the same agent but are
// passed over. With duplicate names the first row wins.
std::optional<size_t> agent_row_named(const Rows& rows, const std::string& name) {
  for (size_t i = 0; i < rows.rows.size(); ++i)
    if (rows.rows[i].kind == K::AgentItem && rows.rows[i].agent && rows.rows[i].agent->name == name) return i;
  return std::nullopt;
}

// Leaves an absent selection absent. When the name is missing or no longer listed, the old index
// is the starting point for the nearest selectable row, and the selection is cleared if there is
// none. The clamp comes last because it reads the new selection.
void reanchor_on(View& v, const std::optional<std::string>& name, const Rows& rows) {
  if (!v.selection) return;
  if (auto i = name ? agent_row_named(rows, *name) : std::nullopt) v.selection = i;
  else v.selection = selector_anchor(rows, *v.selection);
  clamp_sideline_scroll(v, rows);
}

}  // namespace

bool selectable_row(const Rows& rows, size_t i) {
  if (i >= rows.rows.size()) return false;
  const K k = rows.rows[i].kind;
  return k == K::WorkspaceHeader || k == K::AgentItem || k == K::NewWorkspace || k == K::IdleFold;
}

size_t selector_up(const Rows& rows, size_t i) {
  // Starting at the row count at most lets a stale index work: from 40 in a list of 7, the first
  // row tried is 6.
  for (size_t j = std::min(i, rows.rows.size()); j-- > 0;)
    if (selectable_row(rows, j)) return j;
  return i;
}

size_t selector_down(const Rows& rows, size_t i) {
  for (size_t j = i + 1; j < rows.rows.size(); ++j)
    if (selectable_row(rows, j)) return j;
  return i;
}

std::optional<size_t> selector_anchor(const Rows& rows, size_t i) {
  if (rows.rows.empty()) return std::nullopt;
  // The subtraction relies on the empty check above; with no rows it would wrap.
  i = std::min(i, rows.rows.size() - 1);
  if (selectable_row(rows, i)) return i;
  for (size_t j = i + 1; j < rows.rows.size(); ++j)
    if (selectable_row(rows, j)) return j;
  for (size_t j = i; j-- > 0;)
    if (selectable_row(rows, j)) return j;
  return std::nullopt;
}

std::shared_ptr<const SidelineRows> selection_rows(const View& v) { return v.painted_rows_shared(); }

std::optional<std::string> selected_agent_name(const View& v) {
  if (!v.selection) return std::nullopt;
  // The shared pointer is held in a local so that the reference into its rows stays valid for the
  // whole function.
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  if (*v.selection >= rows.rows.size()) return std::nullopt;
  const DisplayRow& r = rows.rows[*v.selection];
  if (r.kind != K::AgentItem || !r.agent) return std::nullopt;
  return r.agent->name;
}

void reanchor_selector(View& v, const std::optional<std::string>& name) { reanchor_on(v, name, v.painted_rows_shared()->rows); }

void sideline_after_layout(View& v, const std::optional<std::string>& name) {
  if (!v.selection) return;
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  // A reordered workspace takes precedence over the agent's name. If no header row carries its id,
  // the name is tried as usual.
  if (v.side.squad_reanchor)
    for (size_t i = 0; i < rows.rows.size(); ++i)
      if (rows.rows[i].kind == K::WorkspaceHeader && rows.rows[i].workspace == *v.side.squad_reanchor) {
        v.selection = i;
        return clamp_sideline_scroll(v, rows);
      }
  reanchor_on(v, name, rows);
}

void reanchor_after_row_commit(View& v, const std::optional<std::string>& name) {
  // Taken out before the early return, so a remembered row serves one commit at most, even when
  // that commit brings no name.
  const std::optional<size_t> remembered = v.side.remembered_row;
  v.side.remembered_row.reset();
  // Only a selection, or an action the selector started, comes back: a commit
  // from a menu or a click does not open the selector.
  if (!name || (!v.selection && !remembered)) return;
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  std::optional<size_t> target = agent_row_named(rows, *name);
  if (!target) target = remembered;
  if (!target) return;
  // The remembered index is kept within the list but not moved to a selectable row, and the scroll
  // offset is left alone here.
  v.selection = rows.rows.empty() ? 0 : std::min(*target, rows.rows.size() - 1);
}

std::optional<std::string> row_identity(const View& v, size_t i) {
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  if (i >= rows.rows.size()) return std::nullopt;
  const DisplayRow& r = rows.rows[i];
  // Detail and message rows share the identity of their agent's main row, so several indexes can
  // give the same text. Kinds that reach the default, and agent rows without an agent, have no
  // identity.
  switch (r.kind) {
    case K::WorkspaceHeader: return "squad:" + std::to_string(r.workspace) + ":None";
    case K::AgentItem:
    case K::CardDetail:
    case K::CardMessage:
      if (r.agent) return "agent:" + r.agent->name;
      return std::nullopt;
    case K::SectionHeader: return "header:" + r.key.wire();
    case K::NewWorkspace: return "newsquad";
    case K::IdleFold: return "idlefold:" + r.key.wire();
    default: return std::nullopt;
  }
}

void clamp_sideline_scroll(View& v, const Rows& rows) {
  const size_t n = rows.rows.size(), vis = sideline_visible_rows(v, n);
  size_t& s = v.scroll_offset;
  if (vis == 0 || n <= vis) {
    s = 0;
    return;
  }
  if (v.selection) {
    const size_t i = *v.selection;
    // Moves the offset by the least that shows the selection. With 5 visible rows, selecting row
    // 30 from offset 0 gives 30 - 5 + 1 = 26; selecting row 5 afterwards gives 5.
    if (i < s) s = i;
    else if (i >= s + vis) s = i - vis + 1;
  }
  // Also pulls back an offset left over from a longer list. The early return guarantees n > vis,
  // so the subtraction cannot wrap.
  s = std::min(s, n - vis);
}

void clamp_sideline_scroll(View& v) { clamp_sideline_scroll(v, v.painted_rows_shared()->rows); }

void scroll_sideline(View& v, bool down) {
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  const size_t n = rows.rows.size(), vis = sideline_visible_rows(v, n);
  // When every row fits there is nothing to scroll, and the selection stays put as well.
  if (vis == 0 || n <= vis) return;
  if (v.selection) {
    v.selection = down ? selector_down(rows, *v.selection) : selector_up(rows, *v.selection);
    return clamp_sideline_scroll(v, rows);
  }
  if (down) v.scroll_offset = std::min(v.scroll_offset + 1, n - vis);
  else if (v.scroll_offset > 0) --v.scroll_offset;
}

void cycle_section(View& v, const SectionKey& key) {
  // Decides only where Expanded leads; a section already in LiveOnly goes on to Collapsed whether
  // or not it has dead rows.
  const bool dead = !section_dead_rows(v, key, false, 0).empty();
  SectionView next = SectionView::Expanded;
  switch (v.section_view(key)) {
    case SectionView::Expanded: next = dead ? SectionView::LiveOnly : SectionView::Collapsed; break;
    case SectionView::LiveOnly: next = SectionView::Collapsed; break;
    case SectionView::Collapsed: next = SectionView::Expanded; break;
  }
  set_section_view(v, key, next);
}

void set_section_view(View& v, const SectionKey& key, SectionView view) {
  // Both maps are written before saving, and the clamp comes after them because the section's row
  // count may have changed.
  v.section_views[key] = view;
  v.stored_section_views[key] = view;
  v.save_sections();
  clamp_sideline_scroll(v);
}

void toggle_idle(View& v, const SectionKey& key) {
  const auto name = selected_agent_name(v);
  // erase returns 0 when the key was absent, which is the case where it has to be inserted.
  if (!v.sections_showing_idle.erase(key)) v.sections_showing_idle.insert(key);
  reanchor_selector(v, name);
}

void cycle_density(View& v) {
  // A drag in progress keeps its density and width, and nothing is saved.
  if (v.side.edge_dragging) return;
  const auto name = selected_agent_name(v);
  switch (v.density) {
    case Density::Slim: v.density = Density::Regular, v.sideline_width = 28; break;
    case Density::Regular: v.density = Density::Extended, v.sideline_width = 85; break;
    case Density::Extended: v.density = Density::Slim, v.sideline_width = 16; break;
  }
  v.save_density_preset();
  reanchor_selector(v, name);
  // Needed for a view without a selection, where the re-anchor returns before it reaches the
  // scroll offset.
  clamp_sideline_scroll(v);
}

void toggle_agent_sort(View& v) {
  const auto name = selected_agent_name(v);
  // Each column ascending then descending, the time columns descending first;
  // manual goes back to status.
  auto& s = v.sort;
  const bool time_col = s.column == Col::Age || s.column == Col::Created || s.column == Col::Modified;
  if (s.column == Col::Manual) {
    s = {Col::Status, false};
  } else if (s.descending == time_col) {
    // Equality means the column is still in its first direction: false for ordinary columns, true
    // for time columns. Status ascending becomes descending, and the next step moves on; Age
    // descending becomes ascending before moving on.
    s.descending = !s.descending;
  } else {
    // Steps through the enum's numeric order, so reordering the columns changes the cycle. Manual
    // has to stay the last value, since it is handled above and has no successor here.
    const Col next = static_cast<Col>(static_cast<int>(s.column) + 1);
    s = {next, next == Col::Age || next == Col::Created || next == Col::Modified};
  }
  v.save_sort();
  reanchor_selector(v, name);
}

void set_agent_sort_column(View& v, Col column) {
  const auto name = selected_agent_name(v);
  if (v.sort.column == column) v.sort.descending = !v.sort.descending;
  else v.sort = {column, column == Col::Age || column == Col::Created || column == Col::Modified};
  v.save_sort();
  reanchor_selector(v, name);
}

bool toggle_pin(View& v, const std::string& name) {
  auto it = std::find(v.pins.begin(), v.pins.end(), name);
  // Worked out before the list changes, because push_back and erase invalidate the iterator.
  const bool pinned = it == v.pins.end();
  if (pinned) v.pins.push_back(name);
  else v.pins.erase(it);
  v.save_pins();
  return pinned;
}

void View::save_pins() { stored(view_store::save_pinned(prefs_, pins)); }
void View::save_manual_order() { stored(view_store::save_manual_order(prefs_, manual_order)); }

}  // namespace jiv::client
