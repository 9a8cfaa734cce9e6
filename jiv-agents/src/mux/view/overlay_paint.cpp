/*
 * Lays a framed list of lines over a grid of terminal cells, centred in an area or placed at an
 * anchor. Layout comes first and touches no cell: the entry points measure or wrap their lines,
 * and a shared step scrolls, frames and positions them into an `OverlayLayout`. Drawing then
 * writes that result into the cells and records its close spans. A popup brings its own placement
 * and shares only the painting of single lines.
 */
#include "mux/view/overlay_paint.h"

#include <algorithm>

#include "mux/view/popup.h"
#include "mux/view/width.h"

namespace jiv::client::overlay_paint {

namespace {

using chrome::str_cols;

// Subtraction that stops at 0. The sizes are unsigned, so an area smaller than its frame would
// otherwise wrap round to a huge number.
size_t sub(size_t a, size_t b) { return a > b ? a - b : 0; }

std::string_view trim_end(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}

// Counts the lines above the body: one to begin with, then the header's lines and one for the
// chips. A two-line header with chips gives 1 + 2 + 1 = 4.
size_t body_top_of(const chrome::Chrome& ch) {
  if (ch.compact) return 1;
  size_t n = 1;
  if (ch.header) n += std::max<size_t>(size_t(std::count(ch.header->begin(), ch.header->end(), '\n')) + 1, 1);
  if (!ch.chips.empty()) n += 1;
  return n;
}

// Scrolling, framing and placement, shared by both kinds of line list.
OverlayLayout place(Area a, const chrome::Chrome& ch, std::span<const chrome::BodyLine> body, size_t inner,
                    std::optional<size_t> focus, const Anchor& anchor) {
  const size_t N = body.size(), overhead = ch.rows_overhead();
  size_t visible = sub(a.height, overhead), scroll = 0;
  std::optional<chrome::Scroll> sc;
  if (visible < N) {
    // A focus below the window is brought to its bottom line.
    if (focus && overhead < a.height) scroll = std::min(N - visible, sub(*focus + 1, visible));
    sc = chrome::Scroll{scroll, N, visible};
  } else {
    visible = N;
  }
  chrome::Framed fr = chrome::frame(body.subspan(scroll, visible), ch, inner, sc);
  OverlayLayout out;
  const size_t fh = fr.lines.size(), fw = fr.width;
  const size_t h2 = std::min<size_t>(a.height, fh), w2 = std::min<size_t>(a.width, fw);
  if (!anchor) {
    out.top = uint16_t(a.top + sub(a.height, h2) / 2);
    out.left = uint16_t(a.left + sub(a.width, w2) / 2);
  } else {
    const auto [row, col] = *anchor;
    const size_t bottom = size_t(a.top) + a.height;
    // An overlay that would run past the bottom flips above its anchor: eight lines at row 20 of
    // an area ending at 24 start at row 12. The next lines keep the result inside the area.
    const size_t r2 = row + h2 <= bottom ? row : sub(row, h2);
    out.top = uint16_t(std::min(std::max<size_t>(r2, a.top), a.top + sub(a.height, h2)));
    out.left = uint16_t(std::min(std::max<size_t>(col, a.left), a.left + sub(a.width, w2)));
  }
  out.lines = std::move(fr.lines);
  out.width = fw;
  out.scroll = scroll;
  out.shown = visible;
  out.body_top = body_top_of(ch);
  return out;
}

bool is_spacer(const proto::Cell& c) { return (c.flags & proto::cell_flags::wide_spacer) != 0; }

void paint(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, uint16_t row, uint16_t left, size_t width,
           const std::u32string& text, std::span<const chrome::Role> roles, std::span<const chrome::HitSpan> hits,
           const theme::Theme& th) {
  chrome::paint_line(cells, rows, cols, row, left, text, roles, th);
  if (row < rows) chrome::record_close_spans(row, left, uint16_t(std::min<size_t>(width, 0xFFFF)), hits, cols);
}

}  // namespace

OverlayLayout layout_body_overlay(Area area, const chrome::Chrome& ch, std::span<const chrome::BodyLine> body,
                                  bool follow, std::optional<size_t> focus, Anchor anchor) {
  size_t m = 0;
  for (const auto& b : body) m = std::max(m, str_cols(b.text));
  return place(area, ch, body, std::min(sub(area.width, 2), m), follow ? focus : std::nullopt, anchor);
}

OverlayLayout layout_lines_overlay(Area area, const chrome::Chrome& ch, std::span<const std::string> lines,
                                   bool follow, std::optional<size_t> focus, Anchor anchor) {
  const size_t f = std::max<size_t>(sub(area.width, 4), 1);
  std::vector<chrome::BodyLine> body;
  // For each body line, the index of the source line it came from. Wrapping shifts the positions,
  // and the focus is given in source lines.
  std::vector<size_t> src;
  std::vector<std::string> pieces;
  auto add = [&](std::string text, size_t n) {
    chrome::BodyLine b;
    b.text = std::move(text);
    body.push_back(std::move(b));
    src.push_back(n);
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string_view t = trim_end(lines[n]);
    if (t.empty() || str_cols(t) <= f) {
      add(lines[n], n);
      continue;
    }
    size_t lead = 0;
    while (lead < t.size() && (t[lead] == ' ' || t[lead] == '\t')) ++lead;
    std::string indent(t.substr(0, lead));
    // An indentation that would take half the line or more is dropped.
    if (2 * str_cols(indent) >= f) indent.clear();
    pieces.clear();
    // The indentation is put back before every piece, so the text wraps in what remains: 36
    // columns when `f` is 40 and the indent 4.
    chrome::wrap_line(t, f - str_cols(indent), pieces);
    for (auto& p : pieces) add(indent + p, n);
  }
  size_t m = 0;
  // Leaves two columns after the trimmed text unless the line's own trailing blanks already take
  // more.
  for (const auto& b : body) m = std::max({m, str_cols(b.text), str_cols(trim_end(b.text)) + 2});
  std::optional<size_t> at;
  if (follow && focus) {
    auto it = std::find(src.begin(), src.end(), *focus);
    if (it != src.end()) at = size_t(it - src.begin());
  }
  return place(area, ch, body, std::min(sub(area.width, 2), m), at, anchor);
}

void draw_overlay_layout(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, const OverlayLayout& l,
                         const theme::Theme& th) {
  if (l.lines.empty() || cells.size() < size_t(rows) * cols) return;
  // The overlay's edges may cut a wide character in two: the half left outside is blanked.
  const size_t right = l.left + l.width, k = std::min<size_t>(l.lines.size(), sub(rows, l.top));
  // `k` stops at the last grid row, so an overlay reaching below the grid indexes no cell outside
  // it.
  for (size_t row = l.top; row < l.top + k; ++row) {
    const size_t base = row * cols;
    if (l.left > 0 && l.left < cols && is_spacer(cells[base + l.left])) cells[base + l.left - 1] = proto::Cell{};
    if (right < cols && is_spacer(cells[base + right])) cells[base + right] = proto::Cell{};
  }
  for (size_t i = 0; i < l.lines.size(); ++i)
    paint(cells, rows, cols, uint16_t(std::min<size_t>(l.top + i, 0xFFFF)), l.left, l.width, l.lines[i].text,
          l.lines[i].roles, l.lines[i].hits, th);
}

void draw_popup_overlay(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, const popup::Popup& p,
                        uint16_t term_rows, uint16_t term_cols, const theme::Theme& th) {
  const popup::Popup::Placed r = p.place(term_rows, term_cols);
  const auto& lines = r.frame.lines;
  for (size_t i = 0; i < lines.size(); ++i)
    paint(cells, rows, cols, uint16_t(std::min<size_t>(r.top + i, 0xFFFF)), r.left, r.frame.width, lines[i].text,
          lines[i].roles, lines[i].hits, th);
}

void draw_lines_overlay(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, Area area,
                        const chrome::Chrome& ch, std::span<const std::string> lines, const theme::Theme& th,
                        bool follow, std::optional<size_t> focus) {
  // Without an anchor the overlay is centred in `area`.
  draw_overlay_layout(cells, rows, cols, layout_lines_overlay(area, ch, lines, follow, focus, std::nullopt), th);
}

}  // namespace jiv::client::overlay_paint
