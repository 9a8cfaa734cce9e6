/*
 * Draws the activity feed as a side column of the terminal grid. paint_column works out where the
 * column lies, paint_panel draws its border, and panel_lines builds the text: a header, a status
 * line, then the scrolled events under their section headers. The overlay state is only read here,
 * so scrolling, selection and fetching must be settled before painting.
 */
#include "mux/feed/panel.h"

#include <algorithm>

#include <fmt/format.h>

#include "mux/styled/paint.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client::feed_view {

namespace {

using backlog_style::BLine;
using backlog_style::BRole;

// The shown part of a title, `hscroll` characters in.
std::string panned(const std::string& text, std::size_t hscroll) {
  std::size_t i = 0, skipped = 0;
  while (i < text.size() && skipped < hscroll) {
    // Steps over a lead byte and its continuation bytes together, so the cut does not split a
    // character. An `hscroll` past the end leaves an empty string.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++skipped;
  }
  return text.substr(i);
}

// The time is shown as written, with no zone conversion. The size test keeps characters 11 to 15
// in range; other shapes give dashes of the same width.
std::string clock_of(const std::string& ts) {
  // "2027-01-01T12:34:56Z": the hours and minutes.
  if (ts.size() >= 16 && ts[10] == 'T') return ts.substr(11, 5);
  return "--:--";
}

}  // namespace

// The first match wins: a fetch error hides a parse message, which hides a note. Loading shows
// only while the window is empty, so a refresh keeps the event count visible.
std::string status_line(const FeedOverlay& o) {
  std::string usual;
  if (o.error)
    usual = o.error->text();
  else if (const auto* bad = std::get_if<std::string>(&o.parsed))
    usual = *bad;
  else if (o.status_note)
    usual = *o.status_note;
  else if (o.in_flight && o.window.items.empty())
    usual = "loading\u2026";
  else {
    usual = fmt::format("{} events", o.window.items.size());
    if (o.window.unseen > 0) usual += fmt::format(" \u00b7 {} newer (g)", o.window.unseen);
  }
  if (o.typing) return "/" + o.query + "\u258f " + usual;
  return usual;
}

std::vector<BLine> panel_lines(const FeedOverlay& o, bool focused, std::size_t width, std::size_t rows) {
  std::vector<BLine> out;
  if (rows == 0 || width == 0) return out;
  out.push_back(BLine::in(focused ? BRole::Strong : BRole::Muted, header_line(focused, o.recent, width)));
  if (rows == 1) return out;
  out.push_back(BLine::in(o.error ? BRole::Accent : BRole::Muted, fit_cell(" " + status_line(o), width)));
  const auto slots = display_slots(o.window.items, o.recent);
  // The kinds line up in one column, as wide as the widest shown, at most 16 cells.
  const auto measures = feed_panel_rows(o.window.items);
  const std::size_t kind_w = std::min<std::size_t>(
      measures.kind.empty() ? 0 : *std::max_element(measures.kind.begin(), measures.kind.end()), 16);
  // `scroll` and `sel` count slots, section headers included, not events. `out` already holds two
  // lines, so at most rows - 2 slots fit.
  for (std::size_t s = o.scroll; s < slots.size() && out.size() < rows; ++s) {
    if (!slots[s].item()) {
      out.push_back(BLine::in(BRole::Strong, fit_cell(" " + *slots[s].header, width)));
      continue;
    }
    const FeedItem& e = o.window.items[slots[s].index()];
    const std::string kind = e.kind == "pr_created" ? "node_shipped" : e.kind;
    // The kind is padded by display columns, not bytes: with kind_w 12, a kind 7 columns wide gets
    // 5 spaces and then the separator. The inner min keeps the unsigned subtraction from wrapping.
    BLine line =
        BLine::of({{" " + clock_of(e.ts) + " ", BRole::Muted},
                   {fit_cell(kind, kind_w) +
                        std::string(kind_w - std::min(kind_w, chrome::str_cols(fit_cell(kind, kind_w))), ' ') + " ",
                    BRole::Link},
                   {panned(e.title, o.hscroll), BRole::Plain}});
    line = line.trunc(width);
    line.selected = focused && s == o.sel;
    out.push_back(std::move(line));
  }
  return out;
}

void paint_panel(const FeedOverlay& o, bool focused, const theme::Theme& theme, std::span<proto::Cell> cells,
                 std::uint16_t grid_rows, std::uint16_t grid_cols, std::uint16_t x, std::uint16_t top,
                 std::uint16_t rows) {
  // The cell indexes below rely on both tests: a column inside the grid and a span of exactly rows
  // times columns.
  if (x >= grid_cols || cells.size() != std::size_t(grid_rows) * grid_cols) return;
  const backlog_style::Grid g{cells, grid_rows, grid_cols, theme};
  // The first column is the panel's border.
  const std::size_t width = grid_cols - x > 1 ? grid_cols - x - 1u : 0;
  for (std::uint16_t r = top; r < top + rows && r < grid_rows; ++r) {
    auto& cell = cells[std::size_t(r) * grid_cols + x];
    // Resets the cell first, so no style from earlier painting stays under the border.
    cell = proto::Cell{};
    cell.c = U'\u2502';
  }
  const auto lines = panel_lines(o, focused, width, rows);
  backlog_style::paint_panel_at(g, top, static_cast<std::uint16_t>(x + 1), width, rows, lines, false, 0);
}

void paint_column(const FeedOverlay& o, const View& v, proto::Frame& grid) {
  if (!v.feed_open) return;
  const auto [rows, cols] = v.content_dims();
  // The feed gets the columns left over: a grid of 120 with a panel of 30 and content of 60 leaves
  // 30, starting at column 90. Signed arithmetic lets a shortage come out negative, and one column
  // would hold just the border.
  const int fw = int(grid.cols) - v.panel_w() - cols;
  if (fw > 1)
    paint_panel(o, v.overlays.feed_focus, v.theme, grid.cells, grid.rows, grid.cols,
                static_cast<std::uint16_t>(grid.cols - fw), 1, rows);
}

}  // namespace jiv::client::feed_view
