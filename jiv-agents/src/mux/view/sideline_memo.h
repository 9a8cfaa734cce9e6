#pragma once
// The sideline's rows kept between frames. Building them walks every agent of
// the layout, so they are built once per change of what they are built from and
// every frame, hit test and selector move in between reads the same list.

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "mux/view/view.h"

namespace jiv::client {

/// Everything the row builder reads: the layout (its generation, and where its
/// agents live, since rows point into them), the grouping, the density, the table
/// mode, the card head, the section views and the sections showing idle agents.
struct SidelineRowsKey {
  uint64_t layout_generation = 0;
  const proto::AgentRow* agents = nullptr;
  AgentGroup grouping = AgentGroup::Workspace;
  Density density = Density::Regular;
  bool table_rows_on = false, card_layout = true, card_head = true;
  std::map<SectionKey, SectionView> section_views;
  std::set<SectionKey> showing_idle;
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

}  // namespace jiv::client
