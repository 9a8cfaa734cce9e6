#include "mux/grid/internal/grid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf8proc.h>

extern "C" int vterm_unicode_width(uint32_t codepoint);
extern "C" int vterm_unicode_is_combining(uint32_t codepoint);

namespace jiv::vt::internal {
namespace {

size_t lines_holding_cells(const Grid& g) {
  size_t n = 0;
  for (size_t r = 0; r < g.screen.size(); ++r) n += g.screen[r].cells.empty() ? 0 : 1;
  return n;
}

// Gives every line that holds no cells the blank cells it stands for, so the grid
// reads as one that kept a full row of cells per line.
void fill_blank_lines(Grid& g) {
  auto fill = [&](ScreenLine& l) {
    if (l.cells.empty()) l.cells.assign(g.cols, GridCell{});
  };
  for (size_t r = 0; r < g.screen.size(); ++r) fill(g.screen[r]);
  for (ScreenLine& l : g.saved_main) fill(l);
}

std::string row_text(const proto::Frame& f, uint16_t row) {
  std::string out;
  for (uint16_t c = 0; c < f.cols; ++c) {
    const char32_t ch = f.cells.at(static_cast<size_t>(row) * f.cols + c).c;
    out += ch < 0x80 ? static_cast<char>(ch) : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void expect_same_reading(const Grid& lazy, const Grid& full) {
  ASSERT_EQ(lazy.history(), full.history());
  EXPECT_EQ(lazy.build_frame(), full.build_frame());
  std::vector<GridCell> a, b;
  for (int64_t line = -static_cast<int64_t>(lazy.history()); line < lazy.rows; ++line) {
    lazy.cells_of(line, a);
    full.cells_of(line, b);
    ASSERT_EQ(a.size(), b.size());
    for (size_t x = 0; x < a.size(); ++x) {
      EXPECT_EQ(a[x].ch, b[x].ch) << "line " << line << " col " << x;
      EXPECT_EQ(a[x].pen, b[x].pen) << "line " << line << " col " << x;
      EXPECT_EQ(a[x].kind, b[x].kind) << "line " << line << " col " << x;
    }
    EXPECT_EQ(lazy.wrapped(line), full.wrapped(line)) << "line " << line;
  }
}

TEST(GridLines, AnIdleScreensBlankLinesHoldNoCells) {
  Grid g(24, 80, 1000);
  g.write("user@host:~$ ");
  EXPECT_EQ(lines_holding_cells(g), 1u);
  const proto::Frame f = g.build_frame();
  EXPECT_EQ(row_text(f, 0), "user@host:~$");
  EXPECT_EQ(lines_holding_cells(g), 1u) << "drawing a frame makes no cells";

  // A few commands later, the lines below the prompt still hold none, whatever
  // the resizes, a clear or an alternate screen did in between.
  for (int i = 0; i < 3; ++i) g.write("\r\n$ ");
  EXPECT_EQ(lines_holding_cells(g), 4u);
  g.resize(30, 100);
  g.resize(10, 40);
  EXPECT_EQ(g.rows, 10u);
  EXPECT_EQ(lines_holding_cells(g), 4u);
  g.write("\x1b[2J\x1b[H$ ");
  (void)g.build_frame();
  EXPECT_EQ(lines_holding_cells(g), 4u) << "a clear makes no cells for lines that held none";
  g.write("\x1b[?1049h");
  EXPECT_EQ(lines_holding_cells(g), 0u) << "a fresh alternate screen holds no cells";
  g.write("\x1b[?1049l");
  EXPECT_EQ(lines_holding_cells(g), 4u);
  EXPECT_EQ(row_text(g.build_frame(), 0), "$");
}

TEST(GridLines, WritingIntoABlankLineReadsAsIfEveryLineHeldCells) {
  struct Step {
    std::string bytes;
    uint16_t rows = 0, cols = 0;  ///< a resize after the bytes, 0 for none
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string lines = "a1\r\na2\r\na3\r\na4\r\na5\r\na6\r\na7\r\na8\r\na9";
  const std::vector<Case> cases = {
      {"scrolls of the whole screen", {{lines}, {"\r\n\r\n\r\n"}}},
      {"a scroll region", {{"x\x1b[2;5r\x1b[5;1H\n\n\n\x1b[r"}, {"\x1b[H\x1bM\x1bM"}}},
      {"inserted and deleted lines and characters",
       {{"top\x1b[3;1H\x1b[4@\x1b[2P\x1b[2L"}, {"\x1b[4;1H\x1b[3M\x1b[5;10H\x1b[3X"}}},
      {"coloured erases and scrolls",
       {{"\x1b[44m\x1b[3;1H\x1b[2K\x1b[5;4H\x1b[K\x1b[0m"}, {"\x1b[41m\x1b[8;1H\n\n\x1b[0m"}, {"\x1b[46m\x1b[J\x1b[0m"}}},
      {"resizes", {{lines, 12, 30}, {"", 5, 8}, {"", 9, 20}, {"\x1b[3;1Hz", 9, 25}}},
      {"the alternate screen over resizes",
       {{"main"}, {"\x1b[?1049hALT\r\nx", 6, 15}, {"\x1b[?1049l", 10, 20}}},
      {"wide characters at the edge", {{"\x1b[4;20H\xe5\xad\x97\x1b[5;19H\xe5\xad\x97\x1b[5;19Hx"}}},
      {"wrapped lines then narrower", {{"\x1b[6;1H0123456789012345678901234"}, {"", 8, 12}}},
  };
  const std::string into_blank = "\x1b[7;3Hwritten";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid lazy(8, 20, 100), full(8, 20, 100);
    fill_blank_lines(full);
    for (const Step& s : c.steps) {
      lazy.write(s.bytes);
      full.write(s.bytes);
      fill_blank_lines(full);
      if (s.rows) {
        lazy.resize(s.rows, s.cols);
        full.resize(s.rows, s.cols);
        fill_blank_lines(full);
      }
      expect_same_reading(lazy, full);
    }
    lazy.write(into_blank);
    full.write(into_blank);
    expect_same_reading(lazy, full);
    EXPECT_EQ(row_text(lazy.build_frame(), 6).substr(2, 7), "written");
    // Viewed from the scrollback, too.
    lazy.offset = full.offset = lazy.history();
    EXPECT_EQ(lazy.build_frame(), full.build_frame());
    EXPECT_LE(lines_holding_cells(lazy), lines_holding_cells(full));
  }
}

// The frame as it reads when every line that holds cells is rendered whole,
// wherever its written cells end; the grid's lines and their kept views are
// left as they were.
proto::Frame frame_rendered_whole(Grid& g) {
  std::vector<ScreenLine> kept;
  for (size_t r = 0; r < g.screen.size(); ++r) {
    ScreenLine& l = g.screen[r];
    kept.push_back(l);
    if (!l.cells.empty()) l.used = g.cols;
    l.view_current = false;
  }
  proto::Frame f = g.build_frame();
  for (size_t r = 0; r < g.screen.size(); ++r) g.screen[r] = kept[r];
  return f;
}

TEST(GridLines, AFramesKeptLineViewsMatchEveryCellRenderedAfresh) {
  // Each step changes where a line's written cells end after a frame kept its view.
  const std::vector<std::pair<const char*, std::string>> steps = {
      {"a prompt", "user@host:~$ "},
      {"a longer line", "\r\n0123456789abcdefghij"},
      {"its tail erased", "\x1b[2;5H\x1b[K"},
      {"a coloured erase to the end", "\x1b[45m\x1b[2;3H\x1b[K\x1b[0m"},
      {"written again over the colour", "\x1b[2;1Hxy"},
      {"characters deleted and inserted", "\x1b[1;3H\x1b[4P\x1b[2@"},
      {"a wide character at the edge", "\x1b[3;20H\xe5\xad\x97"},
      {"a resize narrower then wider", ""},
      {"scrolled off the top", "\x1b[8;1H\n\n\n\n\n\n\n\n\n"},
  };
  Grid g(8, 20, 100);
  for (const auto& [name, bytes] : steps) {
    SCOPED_TRACE(name);
    g.write(bytes);
    if (bytes.empty()) {
      g.resize(8, 12);
      EXPECT_EQ(g.build_frame(), frame_rendered_whole(g));
      g.resize(8, 20);
    }
    const proto::Frame first = g.build_frame(), again = g.build_frame(), whole = frame_rendered_whole(g);
    EXPECT_EQ(first, whole);
    EXPECT_EQ(again, whole) << "a second frame from the kept views";
  }
  // An idle prompt keeps a view of its own cells only, not of the whole row.
  Grid idle(24, 80, 100);
  idle.write("$ ");
  (void)idle.build_frame();
  EXPECT_EQ(idle.screen[0].view.size(), 2u);
}

// The engine's width and combining answers for ASCII, given without the table,
// are the table's own.
TEST(GridTest, AsciiWidthsAreTheTablesOwn) {
  for (uint32_t c = 0; c < 0x80; ++c) {
    const auto cp = static_cast<utf8proc_int32_t>(c);
    const auto category = utf8proc_category(cp);
    const bool combines =
        category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME || category == UTF8PROC_CATEGORY_CF;
    EXPECT_EQ(vterm_unicode_width(c), utf8proc_charwidth(cp)) << "code point " << c;
    EXPECT_EQ(vterm_unicode_is_combining(c), combines ? 1 : 0) << "code point " << c;
  }
  // Past ASCII the table answers: a wide character, a combining accent.
  EXPECT_EQ(vterm_unicode_width(0x4E00), 2);
  EXPECT_EQ(vterm_unicode_is_combining(0x0301), 1);
}

}  // namespace
}  // namespace jiv::vt::internal
