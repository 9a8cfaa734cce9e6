/*
 * Checks the panes at two levels: the functions that return lines, words and layouts directly, and
 * paint through an in-memory Screen whose cells are read back as text and style. The board tests
 * open a view from the fixtures with a hand-built board, then change fields such as focus_col,
 * detail or inputs in place before the next check. Several expected rows are computed with
 * layout_of and hint_lines, so those tests follow the same layout as paint.
 */
#include "mux/backlog_board/panes.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"
#include "mux/backlog_board/testing/board_fixture.h"
#include "mux/settings/theme.h"

namespace jiv::client::backlog_board::backlog_panes {
namespace {

using namespace jiv::client::backlog_board::testing;
using backlog_style::BRole;

// Holds a blank frame that paint writes into; the tests read text through row, and colours or
// flags through at.
struct Screen {
  proto::Frame f;
  theme::Theme th = theme::from_name("").theme;
  Screen(uint16_t rows, uint16_t cols) {
    f.rows = rows;
    f.cols = cols;
    f.cells.assign(size_t(rows) * cols, proto::Cell{});
  }
  backlog_style::Grid grid() { return {f.cells, f.rows, f.cols, th}; }
  // Reads the columns from `from` up to but not including `to` as UTF-8. Trailing spaces are cut,
  // so a blank stretch compares equal to an empty string.
  std::string row(uint16_t r, uint16_t from = 0, uint16_t to = 0xffff) const {
    std::u32string s;
    for (uint16_t c = from; c < f.cols && c < to; ++c) s += f.cells[size_t(r) * f.cols + c].c;
    std::string out;
    for (char32_t ch : s) {
      if (ch < 0x80) {
        out += char(ch);
      } else if (ch < 0x800) {
        out += char(0xc0 | (ch >> 6));
        out += char(0x80 | (ch & 0x3f));
      } else {
        // Three bytes cover the cursor mark: U+25B8 becomes E2 96 B8.
        out += char(0xe0 | (ch >> 12));
        out += char(0x80 | ((ch >> 6) & 0x3f));
        out += char(0x80 | (ch & 0x3f));
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  const proto::Cell& at(uint16_t r, uint16_t c) const { return f.cells[size_t(r) * f.cols + c]; }
};

bool starts(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The character index of a byte offset of UTF-8 text.
size_t char_index(const std::string& s, size_t byte) {
  // Counts the bytes that start a character. find gives byte offsets while role_at takes character
  // indexes, and each middle dot before the match would shift them apart by one.
  size_t n = 0;
  for (size_t i = 0; i < byte && i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
  return n;
}

TEST(BoardPanes, TheStackedAndSideBySideLayouts) {
  const PaneLayout narrow = layout_of({0, 0, 20, 99}, 3);
  EXPECT_EQ(narrow.hint_rows, 3u);
  EXPECT_EQ(narrow.filter_rows, 2u);
  EXPECT_EQ((std::array{narrow.body.top, narrow.body.height, narrow.body.width}), (std::array<uint16_t, 3>{2, 7, 99}));
  EXPECT_EQ((std::array{narrow.detail.top, narrow.detail.left, narrow.detail.height}),
            (std::array<uint16_t, 3>{9, 0, 8}));

  // 55 percent of 100 columns is 55, so with the area starting at column 1 the detail begins at 56
  // and keeps 45.
  const PaneLayout wide = layout_of({0, 1, 20, 100}, 3);
  EXPECT_EQ((std::array{wide.body.left, wide.body.width, wide.body.height}), (std::array<uint16_t, 3>{1, 55, 15}));
  EXPECT_EQ((std::array{wide.detail.left, wide.detail.width, wide.detail.top}), (std::array<uint16_t, 3>{56, 45, 2}));

  // The two filter rows leave 3 of 5: one for the body and two for the detail.
  const PaneLayout tiny = layout_of({0, 0, 5, 99}, 3);
  EXPECT_EQ(tiny.hint_rows, 0u) << "under 6 rows there is no hint";
  EXPECT_EQ(tiny.filter_rows, 2u);
  EXPECT_EQ(tiny.body.height + tiny.detail.height, 3u);
  EXPECT_EQ(layout_of({0, 0, 20, 99}, 9).hint_rows, 4u);
}

TEST(BoardPanes, APaintedAreaPutsEachPartOnItsRows) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1", "first")})})}));
  b.focus_col = 1;
  Screen s(20, 99);
  paint(b, s.grid(), {0, 0, 20, 99}, true);
  const size_t hints = hint_lines(false, 99).size();
  const PaneLayout lay = layout_of({0, 0, 20, 99}, hints);
  EXPECT_TRUE(starts(s.row(0), "Search: any")) << s.row(0);
  // The chip fills columns 94 to 98, its leading space first, so the letters start at 95.
  EXPECT_EQ(s.row(0, 95), "esc");
  EXPECT_EQ(s.at(0, 95).fg, s.th.brand);
  EXPECT_TRUE(s.at(0, 95).flags & proto::cell_flags::bold);
  EXPECT_EQ(s.row(lay.body.top), "backlog · kanban");
  EXPECT_EQ(s.row(lay.detail.top), "details · a-1");
  EXPECT_EQ(s.row(lay.detail.top + 1), "reading board...") << "no inputs folded in yet";
  EXPECT_TRUE(starts(s.row(uint16_t(20 - hints)), "hjkl move")) << s.row(uint16_t(20 - hints));
  EXPECT_EQ(b.paint_stats.paints, 1u);
  // The close chip is a close target of the frame.
  chrome::begin_close_spans();
  // Collection starts after the first paint, so only this paint's chip is expected.
  paint(b, s.grid(), {0, 0, 20, 99}, true);
  const auto spans = chrome::take_close_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (chrome::CloseSpan{0, 95, 3}));
  EXPECT_EQ(b.paint_stats.paints, 2u);
}

TEST(BoardPanes, TheSidelineAreaStartsAtItsOwnColumn) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1", "first")})})}));
  Screen s(20, 40);
  // The area is given as top, left, height, width: it covers rows 1 to 19 and columns 3 to 32 of a
  // wider grid.
  paint(b, s.grid(), {1, 3, 19, 30}, false);
  EXPECT_EQ(s.row(0), "") << "nothing above the area";
  EXPECT_EQ(s.row(1, 0, 3), "") << "nothing left of it";
  EXPECT_TRUE(starts(s.row(1, 3), "Search: any")) << s.row(1, 3);
}

TEST(BoardPanes, UnfocusedPanesHighlightNothing) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1", "first")})})}));
  b.focus_col = 1;
  Screen focused(20, 80), idle(20, 80);
  paint(b, focused.grid(), {0, 0, 20, 80}, true);
  paint(b, idle.grid(), {0, 0, 20, 80}, false);
  const PaneLayout lay = layout_of({0, 0, 20, 80}, hint_lines(false, 80).size());
  bool differs = false, idle_highlight = false;
  for (uint16_t r = lay.body.top; r < lay.body.top + lay.body.height; ++r)
    for (uint16_t c = 0; c < 80; ++c) {
      differs |= focused.at(r, c).bg != idle.at(r, c).bg;
      // The second condition covers a theme whose selection colour equals the default one, where a
      // match would not mean a highlight.
      idle_highlight |= idle.at(r, c).bg == idle.th.sel && idle.th.sel != proto::Color{};
    }
  EXPECT_TRUE(differs) << "the focused body highlights its selected row";
  EXPECT_FALSE(idle_highlight);
  // The text is the same either way; only the styling shows the focus.
  EXPECT_EQ(idle.row(lay.body.top), focused.row(lay.body.top));
  EXPECT_NE(idle.at(lay.body.top, 0), focused.at(lay.body.top, 0)) << "an unfocused title is muted";
}

TEST(BoardPanes, HintKeysAreBoldUpToTheFirstSpace) {
  // Wide enough to keep the whole hint on one line, so the offsets below all belong to lines[0].
  const auto lines = hint_lines(false, 500);
  ASSERT_EQ(lines.size(), 1u);
  // The key here contains a space itself, and since the split is at the first one, only the
  // opening bracket is strong.
  const size_t at = lines[0].text.find("[ ] lane");
  ASSERT_NE(at, std::string::npos);
  const size_t i = char_index(lines[0].text, at);
  EXPECT_EQ(lines[0].role_at(i), BRole::Strong);
  EXPECT_EQ(lines[0].role_at(i + 1), BRole::Plain);
  EXPECT_EQ(lines[0].role_at(i + 2), BRole::Plain);
  EXPECT_EQ(lines[0].role_at(0), BRole::Strong) << "hjkl";
  EXPECT_EQ(lines[0].role_at(4), BRole::Plain) << "the space before move";
  const size_t sep = char_index(lines[0].text, lines[0].text.find(" · "));
  EXPECT_EQ(lines[0].role_at(sep + 1), BRole::Plain);
}

TEST(BoardPanes, AHintOfFiveOrMoreLinesIsCutToFour) {
  EXPECT_EQ(hint_lines(true, "attach", 45).size(), 4u) << "four lines are kept whole";
  const auto lines = hint_lines(true, "attach", 30);
  ASSERT_EQ(lines.size(), 4u);
  const auto rows = hint_rows(lines);
  // These 29 columns fill the first row; adding " attach" would pass the width of 30.
  EXPECT_EQ(rows[0], "j/k scroll · tab link · enter");
  EXPECT_EQ(chrome::str_cols(rows[3]), 30u);
  EXPECT_TRUE(rows[3].size() > 7 && rows[3].substr(rows[3].size() - 7) == " ? keys") << rows[3];
  EXPECT_EQ(lines[3].roles, std::vector<BRole>{}) << "all plain";
  EXPECT_EQ(hint_rows({BLine::plain("a b  "), BLine::plain("   ")}), (std::vector<std::string>{"a b", ""}));
}

TEST(BoardPanes, EnterWords) {
  using backlog_model::testing::inputs_of;
  View v = test_view();
  auto& b = open_with(v, board_of({}));
  EXPECT_EQ(enter_word(b), "details") << "no model loaded";
  b.inputs = inputs_of({R"({"id":"p-1","status":"ready"})",
                        R"({"id":"c-1","status":"ready","parent":"p-1","sessions":[{"session_id":"s-1"},{"session_id":"s-2"}]})",
                        R"({"id":"lone","status":"ready"})"});
  // The live row carries the harness_session_id of s-2 only, so s-1 ends with a reason and s-2
  // with "attach".
  proto::AgentRow live;
  live.name = "w";
  live.harness_session_id = "s-2";
  live.pane_id = 4;
  b.inputs->agents = {live};
  b.detail = NodeDetailOverlay{"missing"};
  EXPECT_EQ(enter_word(b), "details");
  b.detail = NodeDetailOverlay{"lone"};
  EXPECT_EQ(enter_word(b), "details") << "nothing to select";
  // The entries for c-1 are the parent link at 0, then s-1 and s-2 at 1 and 2.
  b.detail = NodeDetailOverlay{"c-1", {}, 0};
  EXPECT_EQ(enter_word(b), "open") << "the parent link";
  b.detail->sel = 1;
  EXPECT_EQ(enter_word(b), "no registry row") << "a session's reason";
  b.detail->sel = 9;
  EXPECT_EQ(enter_word(b), "attach") << "past the end: the last entry";
}

TEST(BoardPanes, ListLinesShowLaneTitlesOnlyWithTwoLanes) {
  View v = test_view();
  auto claimed = card("a-1", "first");
  claimed.claimed = true;
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {claimed}), cell("Next", {})})}));
  b.focus_col = 1;
  auto [one, sel] = list_lines(b, 80);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].text, "Now");
  EXPECT_EQ(one[0].base, BRole::Muted);
  EXPECT_EQ(one[1].text, "▸● a-1 first");
  // Two marks and a space come first, so the id starts at character 3.
  EXPECT_EQ(one[1].role_at(3), BRole::Link);
  EXPECT_EQ(sel, 1u);
  EXPECT_TRUE(one[1].selected);
  b.board = board_of({sparse_lane("a", {cell("Now", {card("a-1")})}), sparse_lane("b", {cell("Done", {card("d-1")})})});
  auto [two, sel2] = list_lines(b, 80);
  // Each lane gives a title, a column heading and one card, so the second title is at index 3.
  ASSERT_EQ(two.size(), 6u);
  EXPECT_EQ(two[0].text, "a");
  EXPECT_EQ(two[0].base, BRole::Strong);
  EXPECT_EQ(two[3].text, "b");
  b.board.reset();
  EXPECT_EQ(list_lines(b, 80).first[0].text, "reading board...");
}

}  // namespace
}  // namespace jiv::client::backlog_board::backlog_panes
