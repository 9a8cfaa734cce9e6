#include "mux/view/width.h"

#include <gtest/gtest.h>

#include "mux/view/widget.h"

namespace jiv::chrome {
namespace {

TEST(Width, Helpers) {
  EXPECT_EQ(str_cols("a界\x01"), 4u);
  EXPECT_EQ(str_cols("e\u0301"), 2u);  // a combining mark counts 1
  EXPECT_EQ(str_cols("☰"), 1u);
  EXPECT_EQ(legacy_str_cols("☰Ｊ"), 4u);
  EXPECT_EQ(fit_ellipsis("abcdef", 4), "abc…");
  EXPECT_EQ(fit_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(fit_ellipsis("abcdef", 0), "…");
  EXPECT_EQ(clip_tail("abcdef", 4), "cdef");
  EXPECT_EQ(clip_tail("界bc", 2), "bc");
  EXPECT_EQ(clip_tail("a界b", 2), "b");  // a wide character dropped for an excess of 1
  EXPECT_EQ(clip("a界b", 2), "a");
  EXPECT_EQ(pad_to("abc", 2), "abc");
  EXPECT_EQ(pad_to("界", 4), "界  ");
  EXPECT_EQ(safe_char(U'\x1b'), U'\uFFFD');
  EXPECT_EQ(safe_char(U'\x85'), U'\uFFFD');
  EXPECT_EQ(safe_char(U'\xa0'), U'\xa0');
}

TEST(Width, WrapLine) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", 5, {""}},
           {"   ", 5, {}},
           {"  one two  three ", 7, {"one two", "three"}},
           {"abcdefgh", 3, {"abc", "def", "gh"}},
           {"ab 界界", 3, {"ab", "界", "界"}},
           {"x y", 0, {"x", "y"}},
       }) {
    std::vector<std::string> out;
    wrap_line(c.text, c.width, out);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(Widget, BlitCopiesMapsAndClips) {
  widget::Buffer b(4, 2);
  b.set_string(0, 0, "a界\x1b", widget::WColor{widget::WColor::Kind::Named, 9},
               widget::WColor{widget::WColor::Kind::Rgb, 0, 1, 2, 3},
               widget::modifier::bold | widget::modifier::reversed | widget::modifier::crossed_out);
  b.set_string(2, 1, "界");  // lands in the last column of a 3-column grid
  std::vector<proto::Cell> grid(6);
  widget::blit(b, grid, 3);
  EXPECT_EQ(grid[0].c, U'a');
  EXPECT_EQ(grid[0].fg, (proto::Color{proto::Color::Kind::Indexed, 9, 0, 0, 0}));
  EXPECT_EQ(grid[0].bg, (proto::Color{proto::Color::Kind::Rgb, 0, 1, 2, 3}));
  EXPECT_EQ(grid[0].flags, proto::cell_flags::bold | proto::cell_flags::inverse);
  EXPECT_EQ(grid[1].c, U'界');
  EXPECT_EQ(grid[2].flags, proto::cell_flags::wide_spacer);
  // Row 0's fourth cell (ESC, made safe) is past the grid's width: it wraps into
  // row 1 column 0, as the index rule gives, and is then overwritten by row 1.
  EXPECT_EQ(grid[3].c, U' ');
  EXPECT_EQ(grid[5].c, U'界');  // the last column: no spacer after it
  std::vector<proto::Cell> small(2);
  widget::blit_area(b, 0, 1, small, 2);  // the second cell's index is past the end: the row ends
  EXPECT_EQ(small[1].c, U'a');
  EXPECT_EQ(small[0].c, U' ');
  widget::Buffer esc(1, 1);
  esc.at(0, 0).symbol = "\x1b]";
  std::vector<proto::Cell> one(1);
  widget::blit(esc, one, 1);
  EXPECT_EQ(one[0].c, U'\uFFFD');
}

TEST(Widget, TableSolver) {
  using C = widget::Constraint;
  using Kd = C::Kind;
  struct Case {
    const char* name;
    std::vector<C> cols;
    uint16_t total;
    std::vector<uint16_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"fills share by weight", {{Kd::Length, 4}, {Kd::Fill, 1}, {Kd::Fill, 3}}, 26, {4, 5, 15}},
           {"mins take the spare without fills", {{Kd::Min, 2}, {Kd::Min, 2}}, 9, {4, 4}},
           {"the remainder goes to the last", {{Kd::Fill, 1}, {Kd::Fill, 1}}, 6, {2, 3}},
           {"over-full cuts from the right", {{Kd::Length, 5}, {Kd::Min, 4}, {Kd::Fill, 1}}, 8, {5, 1, 0}},
           {"nothing left", {{Kd::Length, 5}, {Kd::Length, 5}}, 0, {0, 0}},
       }) {
    EXPECT_EQ(widget::solve(c.cols, c.total), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::chrome
