/*
 * Chooses the context menu for a sideline row or a pane, puts it in the view's one row-menu slot
 * and tests mouse positions against it. A position on a pane is turned into the row index of that
 * pane's agent and then follows the same path as that row. Row indexes count the view's display
 * rows, so an index holds only until those rows change. The callers' builders make the menus; the
 * code here picks the builder, counts the dead rows and adds the move entry.
 */
#include "mux/view/view_menus.h"

#include <fmt/format.h>

#include "mux/view/tab_bar.h"
#include "mux/view/view.h"

namespace jiv::client {

namespace {

void install(View& v, RowMenu menu) {
  v.overlays.row_menu = std::move(menu);
  v.overlays.row_menu_text.clear();
}

}  // namespace

bool is_agent_row(const DisplayRow& r) {
  using K = DisplayRow::Kind;
  return r.agent && (r.kind == K::AgentItem || r.kind == K::CardDetail || r.kind == K::CardMessage);
}

// The pointers lead into the view's layout and last only until it is replaced. Group sections
// yield nothing; kinds other than Group and Squad collect exited agents that have no workspace or
// one the layout does not hold.
std::vector<const proto::AgentRow*> section_dead_rows(const View& v, const view_store::SectionKey& key, bool by_id,
                                                      uint64_t id) {
  using Kind = view_store::SectionKey::Kind;
  std::vector<const proto::AgentRow*> out;
  const auto& L = v.layout();
  if (key.kind == Kind::Group) return out;
  std::optional<uint64_t> ws;
  if (key.kind == Kind::Squad) {
    if (by_id) ws = id;
    for (const auto& w : L.workspaces)
      if (!by_id && squad_key(w) == key.text) ws = w.id;
    if (!ws) return out;
  }
  for (const auto& a : L.agents) {
    if (!a.exited) continue;
    const bool in = key.kind == Kind::Squad ? a.squad == ws : !a.squad || !workspace_by_id(v, *a.squad);
    if (in) out.push_back(&a);
  }
  return out;
}

std::optional<size_t> agent_row_index_for_pane(const View& v, uint64_t pane) {
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent && rows[i].agent->pane_id == pane) return i;
  return std::nullopt;
}

bool open_row_menu(View& v, size_t index, popup::PopupAnchor::At pos, const MenuBuilders& build) {
  const auto rows = v.display_rows();
  if (index >= rows.size() || !build.agent || !build.section) return false;
  const DisplayRow& r = rows[index];
  if (r.kind == DisplayRow::Kind::WorkspaceHeader) {
    const proto::SquadMeta* w = workspace_by_id(v, r.workspace);
    if (!w) return false;
    const view_store::SectionKey key{view_store::SectionKey::Kind::Squad, squad_key(*w)};
    // Counted by id, since workspaces with the same directory or name share a key and a key lookup
    // would settle on the last of them.
    const size_t dead = section_dead_rows(v, key, true, w->id).size();
    install(v, build.section(key, w->name, w->id, dead, pos));
    return true;
  }
  if (is_agent_row(r)) {
    const proto::AgentRow& a = *r.agent;
    RowMenu menu = build.agent(a, pos, v.split_opens == mux_config::SplitOpens::Portal);
    bool elsewhere = false;
    // An agent without a workspace differs from every id, so a single workspace is then enough to
    // offer the move.
    for (const auto& w : v.layout().workspaces) elsewhere |= a.squad != w.id;
    // A pane can only move to a workspace it is not already in.
    if (a.pane_id && elsewhere) {
      menu.popup.rows.push_back(popup::Separator{});
      menu.popup.rows.push_back(popup::Item{true, "↪", "Move to workspace", ""});
      menu.actions.push_back(MenuAction{MenuKind::MoveToWorkspace});
    }
    install(v, std::move(menu));
    return true;
  }
  if (r.kind == DisplayRow::Kind::SectionHeader) {
    const size_t dead = section_dead_rows(v, r.key, false, 0).size();
    if (dead == 0) {
      v.set_notice(fmt::format("no dead rows in {}", r.title));
      return false;
    }
    install(v, build.section(r.key, r.title, std::nullopt, dead, pos));
    return true;
  }
  return false;
}

bool open_pane_menu(View& v, popup::PopupAnchor::At pos, const MenuBuilders& build) {
  const uint16_t left = v.panel_w();
  if (pos.row == 0 || pos.col < left) return false;
  for (const auto& p : v.layout().panes) {
    const proto::Rect& r = p.rect;
    // A framed pane's frame is not its content: the menu opens one cell inside.
    const int b = r.rows > 3 && r.cols >= 20 ? 1 : 0;
    // With a 28-column panel, a pane at 0,0 of 10 rows by 40 columns is framed, so it takes screen
    // rows 2 to 9 and columns 29 to 66; the end bounds are exclusive.
    const int top = r.y + 1 + b, bottom = r.y + 1 + r.rows - b;
    const int x0 = left + r.x + b, x1 = left + r.x + r.cols - b;
    if (pos.row < top || pos.row >= bottom || pos.col < x0 || pos.col >= x1) continue;
    const auto row = agent_row_index_for_pane(v, p.id);
    return row && open_row_menu(v, *row, pos, build);
  }
  return false;
}

std::optional<size_t> row_menu_hit(const View& v, uint16_t row, uint16_t col) {
  if (!v.overlays.row_menu) return std::nullopt;
  // Rendered at the same view size the painter passes, so the hit matches the menu drawn.
  return v.overlays.row_menu->popup.render(v.rows(), v.cols()).target_at(row, col);
}

bool row_menu_block_contains(const View& v, uint16_t row, uint16_t col) {
  return v.overlays.row_menu && v.overlays.row_menu->popup.render(v.rows(), v.cols()).contains(row, col);
}

}  // namespace jiv::client
