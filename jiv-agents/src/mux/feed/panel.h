#pragma once
// The activity feed panel painted in its column right of the pane area: the
// header line, the status line (the error, the query being typed, or the
// count of events and of unseen newer ones) and the visible slots. Event texts
// come from agents: they reach the grid only through the styled painter.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mux/feed/overlay.h"
#include "mux/settings/theme.h"
#include "mux/styled/bline.h"
#include "mux/wire/records.h"

namespace jiv::client {
class View;
}

namespace jiv::client::feed_view {

/// The status line's text.
std::string status_line(const FeedOverlay& o);
/// The panel's lines for `width` cells and `rows` rows: header, status, then the slots from the scroll.
std::vector<backlog_style::BLine> panel_lines(const FeedOverlay& o, bool focused, std::size_t width, std::size_t rows);
/// Paints the panel into columns `x` to the grid's right edge, rows `top` to `top` + `rows` - 1.
void paint_panel(const FeedOverlay& o, bool focused, const theme::Theme& theme, std::span<proto::Cell> cells,
                 std::uint16_t grid_rows, std::uint16_t grid_cols, std::uint16_t x, std::uint16_t top,
                 std::uint16_t rows);

/// Paints the panel into the view's feed column (right of the pane area, below
/// the tab bar) of its composed screen; nothing while the column is closed or too narrow.
void paint_column(const FeedOverlay& o, const View& v, proto::Frame& grid);

}  // namespace jiv::client::feed_view
