#pragma once
// The sideline's rows kept between frames. Building them walks every agent of
// the layout, so they are built once per change of what they are built from and
// every frame, hit test and selector move in between reads the same list.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mux/settings/sideline_color.h"
#include "mux/view/view.h"

namespace jiv::client {

/// Everything the row builder reads: the layout (its generation, and where its
/// agents live, since rows point into them), the grouping, the density, the table
/// mode, the card head, the section views, the sections showing idle agents, and
/// the sort with the pins, manual order and needs fold it reads.
struct SidelineRowsKey {
  uint64_t layout_generation = 0;
  const proto::AgentRow* agents = nullptr;
  AgentGroup grouping = AgentGroup::Workspace;
  Density density = Density::Regular;
  bool table_rows_on = false, card_layout = true, card_head = true;
  std::map<SectionKey, SectionView> section_views;
  std::set<SectionKey> showing_idle;
  view_store::AgentSort sort;
  std::vector<std::string> pins, manual_order;
  uint64_t needs_generation = 0;  ///< the status sort reads each agent's need
};

/// What a workspace band shows besides its name: its fold glyph's view and its state counts.
struct BandFacts {
  SectionView view = SectionView::Expanded;
  std::vector<std::pair<int, uint32_t>> rollup;  ///< (lattice state, count)
};

/// The rows the sideline shows, with the facts of each workspace band.
struct SidelineRows {
  SidelineRowsKey key;
  Rows rows;
  /// By row; left empty for rows that are not workspace bands.
  std::vector<BandFacts> bands;
};

/// Everything the painted panel shows besides the rows themselves: its place on
/// the grid, the view's modes and theme, the scroll, selection, hover and marks,
/// the footer's key labels, the row stamp while it is live, the spinner's frame
/// and the epoch second the ages are counted to.
struct SidelinePanelKey {
  std::shared_ptr<const SidelineRows> rows;  ///< compared by identity: a change of rows is a new list
  uint16_t top = 0, height = 0, width = 0, grid_rows = 0, grid_cols = 0, view_rows = 0, view_cols = 0, panel_w = 0;
  SidelineView view = SidelineView::Agents;
  bool table_rows_on = false, shown = true, card_layout = true, bottom_chrome = false;
  Density density = Density::Regular;
  AgentSort sort;
  theme::Theme theme;
  size_t scroll_offset = 0;
  std::optional<size_t> selection, hovered;
  bool edge_hovered = false, edge_dragging = false;
  std::set<std::string> marked;
  std::optional<std::string> new_workspace_key, menu_key;
  std::optional<std::tuple<std::string, std::string, bool>> stamp;  ///< agent, text, failed; only while shown
  char32_t spinner = 0;
  uint64_t epoch = 0;
  mux_config::CardGraph card_graph = mux_config::CardGraph::Activity;
  /// Compared by identity and held, so a reloaded palette is a change even at a reused address.
  std::shared_ptr<const sideline_color::SidelinePalette> palette;
  std::vector<std::string> org_lines;  ///< the org block's lines at the panel's foot
  bool operator==(const SidelinePanelKey&) const = default;
};

/// The panel's cells as last painted (rows top .. top + height - 1, columns 0 .. width - 1), and what they show.
struct SidelinePanel {
  const View* owner = nullptr;  ///< a copied view paints its own
  bool painted = false;
  SidelinePanelKey key;
  std::vector<proto::Cell> cells;
  uint64_t paints = 0;  ///< how many times the panel was painted rather than reused
};

}  // namespace jiv::client
