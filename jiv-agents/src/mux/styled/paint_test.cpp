/*
 * Checks the painters cell by cell on a small in-memory grid, and the link record through what
 * `span_at` answers. Many tests fill the grid with '#' first, so that cells a painter must leave
 * alone can be told from cells it blanked. The link tests open and close a frame by hand around
 * `paint_bline`, except one that lets a real view compose. The published spans are per-thread
 * state that outlives a test, so each link test publishes its own frames before relying on them.
 */
#include "mux/styled/paint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/view/view.h"

namespace jiv::client::backlog_style {
namespace {

using proto::Cell;
using proto::Color;
using R = BRole;
namespace flags = proto::cell_flags;

// The painter's own `palette` is local to its unit, so the expected indexed colours are built
// here.
Color pal(uint8_t i) { return Color{Color::Kind::Indexed, i, 0, 0, 0}; }

// A blank grid with its theme.
struct Canvas {
  uint16_t rows, cols;
  theme::Theme theme = theme::from_name("").theme;
  std::vector<Cell> cells;
  Canvas(uint16_t r, uint16_t c) : rows(r), cols(c), cells(size_t(r) * c) {}
  // The grid only refers to this canvas's cells and theme, so the canvas must outlive it and
  // painting shows up directly in `cells`.
  Grid grid() { return Grid{cells, rows, cols, theme}; }
  const Cell& at(size_t r, size_t c) const { return cells[r * cols + c]; }
  // Right halves are skipped, so a wide character appears once and the string can have fewer
  // characters than the row has columns.
  std::string row_text(size_t r) const {
    std::string s;
    for (size_t c = 0; c < cols; ++c)
      if (!(at(r, c).flags & flags::wide_spacer)) text::append_utf8(s, at(r, c).c);
    return s;
  }
};

// Paints one line inside a frame's collection and returns the spans it published.
std::vector<std::pair<uint16_t, std::string>> links_painted(const BLine& l, uint16_t x, size_t width) {
  Canvas cv(3, 40);
  node_spans_begin();
  paint_bline(cv.grid(), 1, x, width, l, role_codes(l));
  node_spans_end();
  // Holds one entry per clickable column, not per span: an id of nine characters gives nine
  // entries.
  std::vector<std::pair<uint16_t, std::string>> out;
  for (uint16_t c = 0; c < 40; ++c)
    if (auto n = span_at(1, c)) out.emplace_back(c, *n);
  return out;
}

TEST(PaintBline, PaintsRolesBlanksTheRestAndClips) {
  Canvas cv(2, 10);
  cv.cells.assign(cv.cells.size(), Cell{U'#', {}, {}, 0});
  const BLine l = BLine::of({{"ab", R::Strong}, {"c", R::Muted}, {"d", R::Link}, {"e", R::Accent}});
  // Six columns from column 2 are columns 2 to 7. Five characters fill 2 to 6, column 7 is
  // blanked, and the '#' cells on both sides stay.
  paint_bline(cv.grid(), 0, 2, 6, l, role_codes(l));
  EXPECT_EQ(cv.row_text(0), "##abcde ##");
  EXPECT_EQ(cv.at(0, 2).flags, flags::bold);
  EXPECT_EQ(cv.at(0, 4).fg, pal(8));
  EXPECT_EQ(cv.at(0, 5).fg, pal(3));
  EXPECT_EQ(cv.at(0, 6).fg, pal(3));
  EXPECT_EQ(cv.at(0, 7), Cell{});
  // A line past its width or the grid's edge is cut; the base role shows past the codes.
  BLine m = BLine::in(R::Muted, "0123456789");
  // Only columns 7, 8 and 9 exist, so three of the ten characters are painted. The codes are
  // empty, which leaves every character to the `Muted` base.
  paint_bline(cv.grid(), 1, 7, 20, m, {});
  EXPECT_EQ(cv.row_text(1), "#######012");
  EXPECT_EQ(cv.at(1, 9).fg, pal(8));
  // A row at `rows` touches nothing.
  const std::vector<Cell> before = cv.cells;
  // The collection is open here, so the missing spans show that an off-grid row is rejected before
  // links are gathered.
  node_spans_begin();
  const BLine link = BLine::of({{"ab-12cdef", R::Link}});
  paint_bline(cv.grid(), 2, 0, 10, link, role_codes(link));
  node_spans_end();
  EXPECT_EQ(cv.cells, before);
  for (uint16_t c = 0; c < 10; ++c) EXPECT_FALSE(span_at(2, c));
}

// At width 5, a takes column 0, the first 界 columns 1 and 2, b column 3, and the second 界 starts
// in column 4.
TEST(PaintBline, WideCharactersTakeTwoCellsAndTheLastColumnNoRightHalf) {
  Canvas cv(1, 5);
  const BLine l = BLine::plain("a界b界");
  paint_bline(cv.grid(), 0, 0, 5, l, {});
  EXPECT_EQ(cv.at(0, 1).c, U'界');
  EXPECT_EQ(cv.at(0, 2).flags, flags::wide_spacer);
  EXPECT_EQ(cv.at(0, 3).c, U'b');
  EXPECT_EQ(cv.at(0, 4).c, U'界');  // the last column: no right half beyond the grid
  Canvas two(1, 6);
  paint_bline(two.grid(), 0, 0, 6, BLine::plain("界x"), {});
  EXPECT_EQ(two.at(0, 2).c, U'x');  // the column advanced by 2
}

TEST(PaintBline, ControlCharactersReachTheGridAsReplacements) {
  Canvas cv(1, 6);
  // The escape byte becomes one replacement in column 1, and "[2J" stays as plain text in columns
  // 2 to 4. The last two bytes decode to a single control character in column 5.
  paint_bline(cv.grid(), 0, 0, 6, BLine::plain("a\x1b[2J\xc2\x9b"), {});
  EXPECT_EQ(cv.at(0, 1).c, U'\uFFFD');
  EXPECT_EQ(cv.at(0, 2).c, U'[');
  EXPECT_EQ(cv.at(0, 5).c, U'\uFFFD');  // a C1 control, still one column
  Canvas title(1, 6);
  paint_title_row(title.grid(), 0, 0, 6, "t\x07", true);
  EXPECT_EQ(title.at(0, 1).c, U'\uFFFD');
}

// The two width cases differ by one column: an id of nine characters starting at 2 ends at 11 and
// is refused at width 10, while one starting at 1 ends at exactly 10 and is kept. The `Link` base
// case has no codes at all, and links are found through codes alone.
TEST(NodeSpans, OnlyNodeShapedLinkRunsWithinTheWidthAreRecorded) {
  struct Case {
    const char* what;
    BLine line;
    size_t width;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"a link of a 2-letter prefix and 6 hex digits", BLine::of({{"see ", R::Plain}, {"ab-12cdef", R::Link}}), 30, 1},
      {"3 hex digits", BLine::of({{"ab-12c", R::Link}}), 30, 0},
      {"an upper-case prefix", BLine::of({{"AB-12cdef", R::Link}}), 30, 0},
      {"the accent role", BLine::of({{"ab-12cdef", R::Accent}}), 30, 0},
      {"a link base past the codes", BLine::in(R::Link, "ab-12cdef"), 30, 0},
      {"ending past the width", BLine::of({{"  ", R::Plain}, {"ab-12cdef", R::Link}}), 10, 0},
      {"ending at the width", BLine::of({{" ", R::Plain}, {"ab-12cdef", R::Link}}), 10, 1},
      {"17 hex digits", BLine::of({{"a-0123456789abcdef0", R::Link}}), 30, 0},
      {"a 9-letter prefix", BLine::of({{"abcdefghi-1234", R::Link}}), 30, 0},
  };
  for (const Case& c : cases) {
    const auto got = links_painted(c.line, 0, c.width);
    // Counts groups of neighbouring columns, since a span answers at each column it covers. Two
    // spans that touched would count as one, but no case here has more than one.
    size_t starts = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (i == 0 || got[i].first != got[i - 1].first + 1) ++starts;
    EXPECT_EQ(starts, c.want) << c.what;
  }
  // The one recorded covers its characters and no more, counted from x.
  const auto got = links_painted(BLine::of({{"界 ", R::Plain}, {"ab-12cdef", R::Link}}), 4, 30);
  // Painting starts at column 4, 界 takes two columns and the space one, so the id begins at 7 and
  // its nine characters end at 15.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got.front(), (std::pair<uint16_t, std::string>{7, "ab-12cdef"}));
  EXPECT_EQ(got.back().first, 15);
}

TEST(NodeSpans, TheRegistryPublishesWholeFramesOnly) {
  Canvas cv(2, 40);
  const BLine two = BLine::of({{"ab-1234", R::Link}, {"  ", R::Plain}, {"cd-5678", R::Link}});
  node_spans_begin();
  paint_bline(cv.grid(), 0, 0, 40, two, role_codes(two));
  EXPECT_FALSE(span_at(0, 0));  // the frame being composed is not clicked on yet
  node_spans_end();
  // The first id covers columns 0 to 6, the two spaces 7 and 8, and the second id starts at 9.
  // Column 6 is the last that belongs to the first.
  EXPECT_EQ(span_at(0, 6), "ab-1234");
  EXPECT_FALSE(span_at(0, 7));  // between the two spans
  EXPECT_EQ(span_at(0, 9), "cd-5678");
  EXPECT_FALSE(span_at(1, 9));
  // Painting outside a frame records nothing; a begun frame restarts collection.
  paint_bline(cv.grid(), 1, 0, 40, two, role_codes(two));
  node_spans_begin();
  paint_bline(cv.grid(), 1, 0, 40, two, role_codes(two));
  // This second begin throws away the spans just painted, so the end that follows publishes an
  // empty list over the earlier frame.
  node_spans_begin();
  node_spans_end();
  EXPECT_FALSE(span_at(0, 0));
  EXPECT_FALSE(span_at(1, 0));  // a frame without links: nothing anywhere
  // A frame with links is published again so that the extra end below has something to clear.
  node_spans_begin();
  paint_bline(cv.grid(), 0, 0, 40, two, role_codes(two));
  node_spans_end();
  node_spans_end();  // without a begin: the painted spans go
  EXPECT_FALSE(span_at(0, 0));
}

// No begin or end is called by hand around `compose_at`, so the old link can go only if composing
// publishes a frame of its own.
TEST(NodeSpans, AComposedFrameReplacesTheLastFramesLinks) {
  Canvas cv(1, 40);
  const BLine l = BLine::of({{"ab-1234", R::Link}});
  node_spans_begin();
  paint_bline(cv.grid(), 0, 0, 40, l, role_codes(l));
  node_spans_end();
  ASSERT_EQ(span_at(0, 0), "ab-1234");
  View v(10, 40, "s", {}, jiv::testing::tree() / "mux-view.json");
  (void)v.compose_at(std::chrono::steady_clock::now());
  EXPECT_FALSE(span_at(0, 0));
}

std::vector<std::string> ten_lines() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// Four rows show ten lines. Selecting 6 with `follow` scrolls by 6 - 3 = 3, selecting 2 needs no
// scroll, and selecting 9 scrolls by 6, the most that keeps the panel full. Without `follow` the
// top line stays first whatever is selected.
TEST(PaintPanel, FollowKeepsTheSelectedLineOnTheLastVisibleRow) {
  struct Case {
    size_t selected;
    bool follow;
    std::string first, last;
  };
  for (const Case& c : std::vector<Case>{{6, true, "line 3", "line 6"}, {2, true, "line 0", "line 3"},
                                          {9, false, "line 0", "line 3"}, {9, true, "line 6", "line 9"}}) {
    Canvas cv(6, 12);
    std::vector<BLine> lines;
    for (auto& t : ten_lines()) lines.push_back(BLine::plain(t));
    paint_panel(cv.grid(), 1, 10, 4, lines, c.follow, c.selected);
    // Each text is six characters long, so the cut removes only the padding.
    EXPECT_EQ(cv.row_text(1).substr(0, 6), c.first) << c.selected;
    EXPECT_EQ(cv.row_text(4).substr(0, 6), c.last) << c.selected;
    // The panel covers rows 1 to 4, so row 5 must remain untouched.
    EXPECT_EQ(cv.row_text(5), std::string(12, ' '));
  }
}

TEST(PaintPanel, BlanksItsRectangleAndHighlightsTheSelectedRowAcrossTheWidth) {
  Canvas cv(4, 12);
  cv.cells.assign(cv.cells.size(), Cell{U'#', {}, {}, 0});
  BLine sel = BLine::in(R::Strong, "sel");
  sel.selected = true;
  // A height of 5 from row 1 is clipped to the three rows that exist. The selected index is 0
  // while the flag sits on the second line, so the highlight on row 2 shows that the flag decides
  // it.
  paint_panel_at(cv.grid(), 1, 2, 8, 5, {BLine::plain("a"), sel}, false, 0);
  EXPECT_EQ(cv.row_text(0), std::string(12, '#'));
  EXPECT_EQ(cv.row_text(1), "##a       ##");
  EXPECT_EQ(cv.row_text(3), "##        ##");
  // The text ends at column 4, but the highlight runs on through column 9, the last of the eight
  // columns.
  for (size_t c = 2; c < 10; ++c) {
    EXPECT_EQ(cv.at(2, c).fg, cv.theme.title) << c;
    EXPECT_EQ(cv.at(2, c).bg, cv.theme.sel) << c;
    EXPECT_EQ(cv.at(2, c).flags, 0) << c;  // the bold goes
  }
  EXPECT_EQ(cv.at(2, 10).c, U'#');
  Canvas term(2, 6);
  term.theme = theme::from_name("terminal").theme;
  // The terminal theme takes its highlight from palette entries 3 and 0 rather than from the
  // theme's title and selection colours.
  paint_panel(term.grid(), 0, 6, 2, {sel}, true, 0);
  EXPECT_EQ(term.at(0, 5).fg, pal(3));
  EXPECT_EQ(term.at(0, 5).bg, pal(0));
  // Nothing at all for a zero width or a top past the grid.
  Canvas none(2, 6);
  none.cells.assign(none.cells.size(), Cell{U'#', {}, {}, 0});
  paint_panel(none.grid(), 0, 0, 2, {sel}, false, 0);
  // The top equals the row count, the first value at which no row is left to paint.
  paint_panel(none.grid(), 2, 6, 2, {sel}, false, 0);
  EXPECT_EQ(none.row_text(0) + none.row_text(1), std::string(12, '#'));
}

TEST(PaintTitleRow, MutedOrFocusedAcrossTheVisibleWidth) {
  Canvas cv(2, 10);
  cv.cells.assign(cv.cells.size(), Cell{U'#', {}, {}, 0});
  // A width of 20 from column 4 is clipped to the six columns left, which cuts the last letter of
  // the title.
  paint_title_row(cv.grid(), 0, 4, 20, "Backlog", false);
  EXPECT_EQ(cv.row_text(0), "####Backlo");
  EXPECT_EQ(cv.at(0, 4).fg, pal(8));
  // The title has columns 1 to 6: three letters, 界 over columns 4 and 5, then b in 6. The next
  // letter would start at 7 and is dropped.
  paint_title_row(cv.grid(), 1, 1, 6, "Org界board", true);
  EXPECT_EQ(cv.at(1, 0).c, U'#');
  for (size_t c = 1; c < 7; ++c) {
    EXPECT_EQ(cv.at(1, c).bg, cv.theme.brand) << c;
    EXPECT_EQ(cv.at(1, c).fg, cv.theme.title) << c;
    EXPECT_EQ(cv.at(1, c).flags, flags::bold) << c;
  }
  EXPECT_EQ(cv.at(1, 4).c, U'界');
  EXPECT_EQ(cv.at(1, 5).c, U' ');  // no right half is written
  EXPECT_EQ(cv.at(1, 6).c, U'b');
  EXPECT_EQ(cv.at(1, 7).c, U'#');
  Canvas term(1, 4);
  term.theme = theme::from_name("terminal").theme;
  paint_title_row(term.grid(), 0, 0, 4, "x", true);
  EXPECT_EQ(term.at(0, 0).fg, pal(3));
}

// Three roles cover five characters, so the last two form a run in the base role. Offsets count
// characters: 界 is three bytes long, yet its run has length 1 and the next starts at 3.
TEST(ToBodyLine, RunsOfEqualRoleWithTheBaseAsTheDefault) {
  BLine l = BLine::in(R::Muted, "ab界cd");
  l.roles = {R::Link, R::Link, R::Strong};
  const chrome::BodyLine b = to_body_line(l);
  EXPECT_EQ(b.text, "ab界cd");
  using T = std::tuple<size_t, size_t, theme::Role>;
  EXPECT_EQ(b.spans, (std::vector<T>{{0, 2, theme::RoleKind::PaletteYellow},
                                     {2, 1, theme::RoleKind::PlainBold},
                                     {3, 2, theme::RoleKind::Rule}}));
  EXPECT_EQ(b.role, theme::Role(theme::RoleKind::Rule));
  EXPECT_TRUE(b.hits.empty());
  EXPECT_FALSE(b.highlight);
  // With no characters there is no run, not even an empty one in the base role.
  EXPECT_TRUE(to_body_line(BLine::plain("")).spans.empty());
}

}  // namespace
}  // namespace jiv::client::backlog_style
