#pragma once
// The backlog board painted into an area of the client grid, full screen or in
// the sideline: the filter bar on top, the body and the detail pane (stacked
// below 100 columns, side by side from 100), the key hint at the bottom, and
// the close chip on the first row. Every row, the filter bar, body and hint
// included, starts at the area's own column, so the sideline board (which
// starts right of the screen's edge) lines up with its titles.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/backlog_board/board_view.h"
#include "mux/styled/paint.h"

namespace jiv::client::backlog_board::backlog_panes {

/// An area of the grid.
struct Area {
  uint16_t top = 0, left = 0, height = 0, width = 0;
};

/// Where the parts of an area go: hint and filter rows, and each pane (its title row first).
struct PaneLayout {
  size_t hint_rows = 0, filter_rows = 0;
  Area body, detail;
};
/// The layout of `area` with `hint_lines` lines of hint: stacked below 100 columns, side by side from 100.
PaneLayout layout_of(Area area, size_t hint_lines);

/// Paints the board into `area`; `focused` when the board holds the keyboard.
void paint(const BoardView& b, backlog_style::Grid g, Area area, bool focused);

/// Brings the detail pane's plan document up to date with the focal node: read
/// again when its path or modification time changed, refused past 262,144 bytes.
void sync_doc(BoardView& b);

/// The list view's lines and the index of the line under the cursor.
std::pair<std::vector<BLine>, std::optional<size_t>> list_lines(const BoardView& b, size_t width);

/// The hint's lines for a width: key words strong, cut to four lines with " ? keys".
std::vector<BLine> hint_lines(bool detail_focused, size_t width);
/// The same with the detail's enter word.
std::vector<BLine> hint_lines(bool detail_focused, const std::string& word, size_t width);
/// Each line's text without its trailing whitespace.
std::vector<std::string> hint_rows(const std::vector<BLine>& lines);

/// What the enter key does on the open detail's selected row: "open", "attach",
/// "resume", a session's reason, "none", or "details" when the node is not known.
std::string enter_word(const BoardView& b);

}  // namespace jiv::client::backlog_board::backlog_panes
