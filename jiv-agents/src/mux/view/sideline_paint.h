#pragma once
// The sideline panel on the left edge of the screen: its two view tabs, the
// agent list (the table, or slim rows, with workspace and section bands, folds
// and the pinned "new workspace" row), the selection and hover highlight, row
// stamps, the density mark and the border; and the geometry the mouse, the
// selector and scrolling ask about (rows that fit, the row under a position,
// the screen row each painted row lands on, the footer's menu label).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mux/records/records.h"
#include "mux/settings/view_store.h"
#include "mux/wire/records.h"

namespace jiv::client {

class View;
struct Rows;

/// The width the sideline paints with: the terminal's columns in full screen, else the panel width (0 when hidden).
uint16_t sideline_paint_w(const View& v);

/// One view tab of the panel's top row.
struct TopSpan {
  uint16_t start = 0, width = 0;
  view_store::SidelineView view = view_store::SidelineView::Agents;
  bool operator==(const TopSpan&) const = default;
};
/// The agents tab, then the messages tab.
std::vector<TopSpan> top_row_spans(const View& v);
/// Paints the two tabs on grid row `row` (the panel's first), clipped before column min(limit, cols - 1).
void paint_top_row(const View& v, proto::Frame& grid, uint16_t limit, uint16_t row = 0);

/// Paints the panel into grid rows top .. top + R - 1, columns 0 .. W - 1 (W - 1 is the border);
/// ages are counted to `epoch` (seconds).
void draw_sideline(const View& v, proto::Frame& grid, uint16_t top, uint16_t R, uint16_t W,
                   std::chrono::steady_clock::time_point now, uint64_t epoch);
/// The panel the composition paints: the whole screen in full screen, else the left panel;
/// the panel last painted is copied back while nothing it shows changed.
void draw_sideline(const View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now, uint64_t epoch);
/// The same, with ages counted to the system clock.
void draw_sideline(const View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now);

/// The list rows that fit, counted for `n` rows (the pinned footer takes one when they overflow).
size_t sideline_visible_rows(const View& v, size_t n);
/// The same for the rows the sideline shows now.
size_t sideline_visible_rows(const View& v);

/// A painted list row and the screen row it lands on.
struct PaintedLine {
  size_t index = 0;
  uint16_t screen_row = 0;
  bool operator==(const PaintedLine&) const = default;
};
/// The rows painted from the stored scroll offset with their screen rows, the pinned footer last when shown.
std::vector<PaintedLine> sideline_painted_lines(const View& v);

/// The index of the first "new workspace" row when screen row `y` is the pinned footer's.
std::optional<size_t> pinned_footer_row_index(const View& v, uint16_t y, uint16_t first_list_row, const Rows& rows);
/// The row painted at screen row `y`, column `x`, or none.
std::optional<size_t> sideline_row_at(const View& v, uint16_t y, uint16_t x);

/// The texts of the "new workspace" row.
struct FooterLabels {
  std::string left, right;
  bool shown = false;  ///< the right text is shown
  size_t gap = 0;      ///< columns before the right text
  size_t edge = 0;     ///< the right edge, W - 1
  bool operator==(const FooterLabels&) const = default;
};
FooterLabels footer_labels(const View& v, uint16_t W);
/// (the "menu" label is shown, its first column, the column after it).
std::tuple<bool, size_t, size_t> footer_menu_range(const View& v, uint16_t W);
/// Paints the "new workspace" row at grid row `row`.
void paint_new_squad_footer(const View& v, proto::Frame& grid, uint16_t row, uint16_t max_w, uint16_t W);

/// Writes a text from column 0 of grid row `row` within `max_w` columns; the columns used.
size_t paint_legacy_row(proto::Frame& grid, uint16_t row, uint16_t max_w, std::string_view text, uint8_t flags);

/// A band of exactly `width` columns: the label, a rule and the state counts that fit (or the label cut).
std::string header_band_text(std::string_view label, const std::vector<std::pair<int, uint32_t>>& rollup, size_t width);
/// A rule of `n` columns: blanks below 3, else a blank, n - 2 "─" and a blank.
std::string section_rule(size_t n);

/// The (state, count) pairs of a set of agents, in the band's state order.
std::vector<std::pair<int, uint32_t>> state_rollup(const std::vector<const proto::AgentRow*>& rows);

}  // namespace jiv::client
