/*
 * Carries styled text from a small cell buffer into the larger composed grid, and separately
 * divides a table's width among its columns. Text enters through set_string, which keeps colours
 * and modifiers in the buffer's own form; the blits translate them to the wire form cell by cell.
 * The two halves share one convention: a wide character sits in its first cell and leaves the next
 * one with an empty symbol.
 */
#include "mux/view/widget.h"

#include <numeric>

#include "base/text/text.h"
#include "mux/view/width.h"

namespace jiv::widget {

using proto::Cell;
using proto::Color;

void Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, WColor fg, WColor bg, uint16_t mods) {
  if (y >= h_) return;
  for (char32_t c : chrome::code_points(text)) {
    size_t w = chrome::char_cols(c);
    // The sum is taken in size_t, so an x near 65535 cannot wrap. A wide character at the last
    // column ends the text there, leaving that cell as it was.
    if (x + w > w_) break;
    WCell& cell = at(x, y);
    cell.symbol.clear();
    text::append_utf8(cell.symbol, c);
    cell.fg = fg;
    cell.bg = bg;
    cell.modifiers = mods;
    for (size_t k = 1; k < w; ++k) at(static_cast<uint16_t>(x + k), y) = WCell{"", fg, bg, mods};
    x = static_cast<uint16_t>(x + w);
  }
}

namespace {

Color map_colour(const WColor& c) {
  switch (c.kind) {
    case WColor::Kind::Reset: return Color{};
    case WColor::Kind::Named: return Color{Color::Kind::Indexed, c.n, 0, 0, 0};
    case WColor::Kind::Indexed: return Color{Color::Kind::Indexed, c.n, 0, 0, 0};
    case WColor::Kind::Rgb: return Color{Color::Kind::Rgb, 0, c.r, c.g, c.b};
  }
  return Color{};
}

uint8_t map_flags(uint16_t m) {
  uint8_t f = 0;
  if (m & modifier::bold) f |= proto::cell_flags::bold;
  if (m & modifier::italic) f |= proto::cell_flags::italic;
  if (m & modifier::underlined) f |= proto::cell_flags::underline;
  if (m & modifier::reversed) f |= proto::cell_flags::inverse;
  if (m & modifier::dim) f |= proto::cell_flags::dim;
  return f;
}

}  // namespace

void blit(const Buffer& buf, std::span<Cell> grid, uint16_t cols) { blit_area(buf, 0, 0, grid, cols); }

void blit_area(const Buffer& buf, uint16_t row, uint16_t col, std::span<Cell> grid, uint16_t cols) {
  for (uint16_t i = 0; i < buf.height(); ++i) {
    for (uint16_t j = 0; j < buf.width(); ++j) {
      size_t at = (size_t(row) + i) * cols + (size_t(col) + j);
      if (at >= grid.size()) break;
      const WCell& src = buf.at(j, i);
      // A grid cell holds one code point, so anything after the first in a symbol is dropped, and
      // an empty symbol becomes a space.
      std::u32string cps = chrome::code_points(src.symbol);
      char32_t c = cps.empty() ? U' ' : cps.front();
      Cell& dst = grid[at];
      dst.c = chrome::safe_char(c);
      dst.fg = map_colour(src.fg);
      dst.bg = map_colour(src.bg);
      dst.flags = map_flags(src.modifiers);
      if (chrome::char_cols(c) == 2) {
        if (size_t(col) + j + 1 < cols && at + 1 < grid.size()) {
          grid[at + 1] = Cell{U' ', {}, {}, proto::cell_flags::wide_spacer};
        }
        // Copying it would overwrite the spacer just written with a plain space.
        ++j;  // the covered cell is not copied
      }
    }
  }
}

std::vector<uint16_t> solve(std::span<const Constraint> cols, uint16_t total, uint16_t spacing) {
  using K = Constraint::Kind;
  std::vector<uint16_t> w(cols.size(), 0);
  if (cols.empty()) return w;
  long gaps = long(spacing) * long(cols.size() - 1);
  // Signed, because the gaps alone can exceed the total.
  long room = long(total) - gaps;
  long want = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].kind != K::Fill) w[i] = cols[i].value;
    want += w[i];
  }
  if (want <= room) {
    long spare = room - want;
    long weights = 0;
    bool any_fill = false;
    for (const auto& c : cols)
      if (c.kind == K::Fill) {
        any_fill = true;
        weights += c.value;
      }
    // Spare columns go to the Fills by weight, else to the Mins in equal shares.
    std::vector<size_t> takers;
    for (size_t i = 0; i < cols.size(); ++i)
      if (any_fill ? cols[i].kind == K::Fill : cols[i].kind == K::Min) takers.push_back(i);
    if (!takers.empty() && spare > 0) {
      long given = 0;
      for (size_t i : takers) {
        // Weights that are all 0 would divide by zero, so such Fills share equally. With total 20,
        // spacing 1 and Length 5, Fill 1, Fill 2, spare is 13: the shares are 4 and 8, and the
        // last Fill takes the leftover 1 to reach 9.
        long share = any_fill ? (weights > 0 ? spare * cols[i].value / weights : spare / long(takers.size()))
                              : spare / long(takers.size());
        w[i] = static_cast<uint16_t>(w[i] + share);
        given += share;
      }
      // The remainder of the division goes to the last taker, so the row is filled.
      w[takers.back()] = static_cast<uint16_t>(w[takers.back()] + (spare - given));
    }
    return w;
  }
  // Over-full: Lengths and Mins are already at their minimum and Fills at 0, so
  // the columns are cut from the right.
  long excess = want - std::max(room, 0L);
  for (size_t k = cols.size(); k-- > 0 && excess > 0;) {
    long cut = std::min<long>(excess, w[k]);
    w[k] = static_cast<uint16_t>(w[k] - cut);
    excess -= cut;
  }
  return w;
}

}  // namespace jiv::widget
