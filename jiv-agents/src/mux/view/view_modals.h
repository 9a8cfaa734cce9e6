#pragma once
// Opening the small modals of the view (the confirmation, the name modal, the
// new-workspace and recruit inputs, the move-to prompt and the move pick), with
// which other modals each opening closes, and their layouts for drawing and for
// mouse hits. What their keys do belongs to the key code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/view/confirm.h"
#include "mux/view/modals.h"
#include "mux/view/overlay_paint.h"

namespace jiv::proto {
struct Frame;
}

namespace jiv::client {

class View;

/// Closes what a placement picker's opening closes: every modal, input and pick
/// list, the navigator, the search field, the attach place, and with `portal_pick` the portal pick.
void close_for_placement(View& v, bool portal_pick);
/// Opens the yes/no prompt, replacing any open one.
void open_confirm(View& v, confirm::ConfirmAction action);
/// Opens the new-workspace input, empty.
void open_create(View& v);
/// Opens the recruit filter, empty.
void open_recruit(View& v);
/// Opens the name modal for `target` with `seed` as its text.
void open_rename_seeded(View& v, RenameTarget target, std::string seed);
/// Opens the move-to prompt of a tab, empty.
void open_move_to(View& v, uint64_t tab);
/// Opens the pick list of workspaces a tab or pane moves to.
void open_move_pick(View& v, MovePick::What what, uint64_t id, std::vector<uint64_t> workspaces);
/// The rename key on sideline row `row`: the agent's or the workspace's name modal, or a notice why not.
void rename_at_cursor(View& v, size_t row);

/// The sideline rows the prompt's action names.
std::vector<size_t> confirm_target_index(const View& v, const confirm::ConfirmAction& action);
/// The one-line input box laid out over the pane area.
overlay_paint::OverlayLayout name_modal_layout(const View& v, std::string_view title, std::string_view text,
                                               std::optional<std::string> footer);
/// The open confirmation's layout, if one is open.
std::optional<overlay_paint::OverlayLayout> confirm_overlay_layout(const View& v);
/// The one modal drawn in the overlay layer, checked in order: confirmation,
/// new-workspace input, name modal, recruit filter, peek.
std::optional<overlay_paint::OverlayLayout> active_overlay_layout(const View& v);
/// Blanks the grid's bottom row and paints the name modal over the pane area.
void draw_name_modal(const View& v, proto::Frame& grid, std::string_view title, std::string_view text,
                     std::optional<std::string> footer);
/// The lines of the open move pick, each 40 cells; empty when none is open.
std::vector<std::string> move_pick_lines(const View& v);

/// Paints the open row menu, modal and pick list into a composed grid.
void paint_modals(const View& v, proto::Frame& grid);

}  // namespace jiv::client
