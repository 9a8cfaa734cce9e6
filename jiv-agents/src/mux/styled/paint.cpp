/*
 * Paints styled lines into the cell grid and remembers where node links were drawn. A panel blanks
 * its rectangle, chooses a scroll offset, sends each visible line through `paint_bline` and then
 * recolours the selected rows. While a collection is open, `paint_bline` also hands its line to
 * `collect_links`. `node_spans_end` moves the result to the painted list that `span_at` searches,
 * so clicks see a frame only after it is published.
 */
#include "mux/styled/paint.h"

#include <algorithm>

#include "mux/styled/internal/process_state.h"
#include "mux/view/frame_hooks.h"

namespace jiv::client::backlog_style {

namespace {

using proto::Cell;
using proto::Color;

// Every program that paints styled lines links this unit, so its compositions
// collect node links from the first frame on.
[[maybe_unused]] const bool g_frame_hooks_installed =
    (frame_hooks::install({&node_spans_begin, &node_spans_end}), true);

Color palette(uint8_t i) { return Color{Color::Kind::Indexed, i, 0, 0, 0}; }

// The code is cast straight to a `RoleKind`, so the values in `kRoleCodes` must stay equal to that
// enum's values.
theme::CellStyle style_of(uint8_t code, const theme::Theme& th) {
  return theme::cell_style(theme::Role(static_cast<theme::RoleKind>(code)), th);
}

// There is no bounds check: callers clip `row` and `col` first. In a grid of 10 columns, row 2
// column 3 is cell 23.
Cell& at(Grid& g, size_t row, size_t col) { return g.cells[row * g.cols + col]; }

// The range is half-open and an empty or reversed one does nothing. `paint_bline` needs that when
// a wide last character carries its column past the end.
void blank(Grid& g, size_t row, size_t from, size_t to) {
  for (size_t c = from; c < to; ++c) at(g, row, c) = Cell{};
}

bool id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; }
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The node links of a line: runs of the link code in the given codes alone, at
// columns counted from `x` without clipping; kept when shaped as a node id and
// ending within the painted width.
void collect_links(std::vector<NodeSpan>& spans, uint16_t row, size_t x, size_t width, const std::string& text,
                   std::span<const uint8_t> codes) {
  // Three counters run side by side: `i` in bytes, `idx` in characters to index the codes, and
  // `col` in columns for the screen position.
  size_t col = x, idx = 0;
  std::string run;
  size_t run_col = 0, run_len = 0;
  // Ends the current run and keeps it if it qualifies. A valid id is all ASCII, so its character
  // count is also its column count. With x 0 and width 10, an id of 9 characters starting at
  // column 2 would end at 11 and is dropped. The column limit keeps the cast to 16 bits exact.
  auto close = [&] {
    if (run_len > 0 && node_id_shaped(run) && run_col + run_len <= x + width && run_col <= 0xFFFF)
      spans.push_back(NodeSpan{run, row, static_cast<uint16_t>(run_col), run_len});
    run.clear();
    run_len = 0;
  };
  for (size_t i = 0; i < text.size(); ++idx) {
    const size_t start = i;
    const char32_t cp = chrome::next_code_point(text, i);
    // Link characters that touch form one run even across segments, so two ids need something
    // between them to be recorded separately.
    if (idx < codes.size() && codes[idx] == kLinkCode) {
      if (run_len == 0) run_col = col;
      run.append(text, start, i - start);
      ++run_len;
    } else {
      close();
    }
    col += chrome::char_cols(cp);
  }
  // A run that reaches the end of the text has no later character to close it.
  close();
}

}  // namespace

std::vector<uint8_t> role_codes(const BLine& l) {
  std::vector<uint8_t> out;
  out.reserve(l.roles.size());
  for (BRole r : l.roles) out.push_back(role_code(r));
  return out;
}

bool node_id_shaped(std::string_view s) {
  // Splitting at the first dash means a second one falls into the tail, where it fails the hex
  // check.
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view head = s.substr(0, dash), tail = s.substr(dash + 1);
  return head.size() >= 1 && head.size() <= 8 && std::all_of(head.begin(), head.end(), id_char) && tail.size() >= 4 &&
         tail.size() <= 16 && std::all_of(tail.begin(), tail.end(), hex_char);
}

void paint_bline(Grid g, uint16_t row, uint16_t x, size_t width, const BLine& line, std::span<const uint8_t> codes) {
  // Must come before the collection, so that a line below the grid leaves no clickable span.
  if (row >= g.rows) return;
  if (internal::t_node_spans) collect_links(*internal::t_node_spans, row, x, width, line.text, codes);
  const uint8_t base = role_code(line.base);
  size_t col = x, idx = 0;
  for (size_t i = 0; i < line.text.size(); ++idx) {
    if (col >= g.cols || col - x >= width) break;
    const char32_t cp = chrome::next_code_point(line.text, i);
    const theme::CellStyle st = style_of(idx < codes.size() ? codes[idx] : base, g.theme);
    at(g, row, col) = Cell{chrome::safe_char(cp), st.fg, st.bg, st.flags};
    const size_t w = chrome::char_cols(cp);
    // The right half carries the same colours and the spacer mark. It is left out when the
    // character starts in the grid's last column.
    if (w == 2 && col + 1 < g.cols)
      at(g, row, col + 1) = Cell{U' ', st.fg, st.bg, uint8_t(st.flags | proto::cell_flags::wide_spacer)};
    col += w;
  }
  blank(g, row, col, std::min<size_t>(size_t(x) + width, g.cols));
}

void paint_panel(Grid g, uint16_t top, size_t width, size_t height, const std::vector<BLine>& lines, bool follow,
                 size_t selected) {
  paint_panel_at(g, top, 0, width, height, lines, follow, selected);
}

void paint_panel_at(Grid g, uint16_t top, uint16_t x, size_t width, size_t height, const std::vector<BLine>& lines,
                    bool follow, size_t selected) {
  // The test on `top` comes first because a negative difference would turn into a huge `size_t`.
  const size_t h = top >= g.rows ? 0 : std::min<size_t>(height, g.rows - top);
  const size_t r = std::min<size_t>(g.cols, size_t(x) + width);
  if (width == 0 || h == 0) return;
  for (size_t row = top; row < top + h; ++row) blank(g, row, x, r);
  if (lines.empty()) return;
  // With `follow`, the selected line sits on the last visible row once it passes the bottom.
  size_t offset = 0;
  if (follow && lines.size() > h) offset = std::min(lines.size() - h, selected > h - 1 ? selected - (h - 1) : 0);
  for (size_t i = 0; i < h && offset + i < lines.size(); ++i) {
    const BLine& l = lines[offset + i];
    const auto row = static_cast<uint16_t>(top + i);
    paint_bline(g, row, x, width, l, role_codes(l));
    // The highlight follows the line's own flag; the `selected` argument only steers scrolling. It
    // runs after the line is painted, since painting would overwrite these colours.
    if (!l.selected) continue;
    const Color fg = g.theme.terminal ? palette(3) : g.theme.title;
    const Color bg = g.theme.terminal ? palette(0) : g.theme.sel;
    for (size_t c = x; c < r; ++c) {
      Cell& cell = at(g, row, c);
      cell.fg = fg;
      cell.bg = bg;
      // The attributes go (bold too); a wide character's right half stays marked,
      // or the compositor would write it as one more column.
      cell.flags &= proto::cell_flags::wide_spacer;
    }
  }
}

void paint_title_row(Grid g, uint16_t row, uint16_t x, size_t width, const std::string& title, bool focused) {
  if (row >= g.rows || width == 0 || x >= g.cols) return;
  const size_t v = std::min<size_t>(g.cols - x, width);
  if (!focused) {
    const BLine l = BLine::in(BRole::Muted, title);
    paint_bline(g, row, x, v, l, {});
    return;
  }
  const Color fg = g.theme.terminal ? palette(3) : g.theme.title;
  const Cell look{U' ', fg, g.theme.brand, proto::cell_flags::bold};
  // The focused look covers the whole visible width first, so the cells after a short title have
  // it too.
  for (size_t c = x; c < x + v; ++c) at(g, row, c) = look;
  size_t col = x;
  for (size_t i = 0; i < title.size();) {
    if (col >= x + v) break;
    const char32_t cp = chrome::next_code_point(title, i);
    Cell cell = look;
    cell.c = chrome::safe_char(cp);
    at(g, row, col) = cell;
    col += chrome::char_cols(cp);
  }
}

chrome::BodyLine to_body_line(const BLine& line) {
  chrome::BodyLine out;
  out.text = line.text;
  out.role = theme::Role(static_cast<theme::RoleKind>(role_code(line.base)));
  size_t n = 0;
  for (size_t i = 0; i < line.text.size(); ++n) chrome::next_code_point(line.text, i);
  // Each pass emits one run as start, length and role, counted in characters. `role_at` gives the
  // base past the stored roles, so an uncovered tail still gets a span.
  for (size_t i = 0; i < n;) {
    const BRole r = line.role_at(i);
    size_t j = i + 1;
    while (j < n && line.role_at(j) == r) ++j;
    out.spans.emplace_back(i, j - i, theme::Role(static_cast<theme::RoleKind>(role_code(r))));
    i = j;
  }
  return out;
}

// An engaged optional is what turns collection on, even while its list is empty.
void node_spans_begin() { internal::t_node_spans.emplace(); }

void node_spans_end() {
  internal::t_painted = internal::t_node_spans ? std::move(*internal::t_node_spans) : std::vector<NodeSpan>{};
  // Moving the list out leaves the optional engaged, so without this reset later painting outside
  // a frame would still record.
  internal::t_node_spans.reset();
}

std::optional<std::string> span_at(uint16_t row, uint16_t col) {
  for (const NodeSpan& s : internal::t_painted)
    if (s.row == row && s.col <= col && col < s.col + s.len) return s.node;
  return std::nullopt;
}

}  // namespace jiv::client::backlog_style
