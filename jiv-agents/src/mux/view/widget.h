#pragma once
// A small cell buffer that parts of the screen draw into before they are copied
// into the composed grid, and the column solver of its tables.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::widget {

/// A buffer colour: the terminal's own, one of the sixteen named colours, a
/// palette index or a direct colour.
struct WColor {
  enum class Kind { Reset, Named, Indexed, Rgb } kind = Kind::Reset;
  uint8_t n = 0;  ///< Named: 0 black .. 15 white, in the terminal's order; Indexed: the index
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const WColor&) const = default;
};

namespace modifier {
inline constexpr uint16_t bold = 1, dim = 2, italic = 4, underlined = 8, slow_blink = 16, rapid_blink = 32,
                          reversed = 64, hidden = 128, crossed_out = 256;
}

struct WCell {
  std::string symbol = " ";
  WColor fg, bg;
  uint16_t modifiers = 0;
};

class Buffer {
 public:
  Buffer(uint16_t width, uint16_t height) : w_(width), h_(height), cells_(size_t(width) * height) {}
  uint16_t width() const { return w_; }
  uint16_t height() const { return h_; }
  WCell& at(uint16_t x, uint16_t y) { return cells_[size_t(y) * w_ + x]; }
  const WCell& at(uint16_t x, uint16_t y) const { return cells_[size_t(y) * w_ + x]; }
  /// Writes a text from (x, y), one cell per character, a wide character
  /// covering the next cell; clipped to the row.
  void set_string(uint16_t x, uint16_t y, std::string_view text, WColor fg = {}, WColor bg = {}, uint16_t mods = 0);

 private:
  uint16_t w_, h_;
  std::vector<WCell> cells_;
};

/// Copies the buffer into a grid of `cols` columns from row 0, column 0.
void blit(const Buffer& buf, std::span<proto::Cell> grid, uint16_t cols);
/// The same copy from grid row `row`, column `col`.
void blit_area(const Buffer& buf, uint16_t row, uint16_t col, std::span<proto::Cell> grid, uint16_t cols);

/// A table column's width rule.
struct Constraint {
  enum class Kind { Length, Min, Fill } kind = Kind::Length;
  uint16_t value = 0;  ///< Length: the width; Min: the least width; Fill: the weight
};

/// The columns' widths in `total` columns with `spacing` between neighbours.
/// Lengths take their width and Mins their minimum; what is left goes to the
/// Fills by weight (to the Mins when there is no Fill). When the columns do not
/// fit, they shrink from the right, each to its minimum (a Length's minimum is its
/// width, a Fill's 0), and then the rightmost are cut to what is left, down to 0.
std::vector<uint16_t> solve(std::span<const Constraint> cols, uint16_t total, uint16_t spacing = 1);

}  // namespace jiv::widget
