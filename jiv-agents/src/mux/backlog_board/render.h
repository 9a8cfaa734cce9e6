#pragma once
// The backlog board as styled lines: the body (a kanban of lanes by columns,
// the focused lane open and the others folded to headers; columns stacked
// below 90 columns, side by side from 90), one line per card, the filter bar's
// pills, the detail pane's lines, and the board's three popups. The body and
// the detail are kept in memos, so repainting a still board costs a comparison.

#include <optional>
#include <string>
#include <vector>

#include "mux/backlog_board/board_view.h"
#include "mux/view/popup.h"

namespace jiv::client::backlog_board {

/// The body's key as the painter builds it for a width.
BodyKey body_key(const BoardView& b, size_t width);
/// The body's lines for `key` into `body_memo`, built again only when the key changed.
BodyResult board_body_cached(const BoardView& b, const BodyKey& key, size_t width);
/// The detail pane's lines for `key` into `detail_memo`, built again only when the key changed.
BodyResult detail_lines_cached(const BoardView& b, const DetailKey& key, bool has_card,
                               const std::optional<std::string>& node, size_t width);

/// The line of the card at `index` in the lane's cell of `column`; empty when there is none.
BLine card_line(const BoardView& b, size_t lane, const std::string& column, size_t index, size_t width);
/// The filter bar's pills, wrapped into lines of `width`.
std::vector<BLine> filter_bar_lines(const BoardView& b, const backlog_model::Board& board, size_t width);

/// The facet filter popup while it is open over a board.
std::optional<popup::Popup> facet_popup(const BoardView& b);
/// The column picker while it is open over a board.
std::optional<popup::Popup> colpick_popup(const BoardView& b);
/// The board's key help.
popup::Popup board_keys_popup();
/// A selectable popup row with a one-space glyph and `label`.
popup::PopupRow pick_row(std::string label);

}  // namespace jiv::client::backlog_board
