#pragma once
// Which context menu a sideline row or a pane gets, opening it into the view,
// and the mouse tests of the open menu: the target under a position and whether
// a position lies in the menu at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mux/records/records.h"
#include "mux/settings/view_store.h"
#include "mux/view/menu.h"

namespace jiv::client {

class View;
struct DisplayRow;

/// Whether a sideline row is one of an agent's rows (its item or its card's detail and message).
bool is_agent_row(const DisplayRow& r);

/// Opens the menu of sideline row `index` at `pos`; false when that row gets none.
bool open_row_menu(View& v, size_t index, popup::PopupAnchor::At pos, const MenuBuilders& build);
/// Opens the menu of the agent whose pane's content holds `pos`; false when none.
bool open_pane_menu(View& v, popup::PopupAnchor::At pos, const MenuBuilders& build);

/// The open row menu's target index under a screen position.
std::optional<size_t> row_menu_hit(const View& v, uint16_t row, uint16_t col);
/// Whether a screen position lies in the open row menu.
bool row_menu_block_contains(const View& v, uint16_t row, uint16_t col);

/// The first agent row of the sideline whose agent is in pane `pane`.
std::optional<size_t> agent_row_index_for_pane(const View& v, uint64_t pane);
/// A section's exited agents in layout order; a workspace section by id when `by_id`.
std::vector<const proto::AgentRow*> section_dead_rows(const View& v, const view_store::SectionKey& key, bool by_id,
                                                      uint64_t id);

}  // namespace jiv::client
