// The board as the client's composition paints it: in the sideline, full
// screen, with its popup, its close chip and its clickable node ids.
#include <gtest/gtest.h>

#include "mux/backlog_board/refresh.h"
#include "mux/backlog_board/testing/board_fixture.h"
#include "mux/styled/paint.h"
#include "mux/view/board_hook.h"

namespace jiv::client::backlog_board {
namespace {

using namespace testing;

// Turns one row of the frame into text with one byte for each cell, so an offset from `find` is
// also a screen column. Characters outside ASCII become '?', which is why the tests look for
// "backlog ? kanban" where the screen has a dot.
std::string frame_row(const proto::Frame& f, uint16_t r) {
  std::string out;
  for (uint16_t c = 0; c < f.cols; ++c) {
    const char32_t ch = f.cells[size_t(r) * f.cols + c].c;
    out += ch < 0x80 ? char(ch) : '?';
  }
  return out;
}

// The first row holding `text`, or -1.
int row_with(const proto::Frame& f, const std::string& text) {
  // Rows are searched one at a time, so text that wraps onto the next row isn't found.
  for (uint16_t r = 0; r < f.rows; ++r)
    if (frame_row(f, r).find(text) != std::string::npos) return r;
  return -1;
}

TEST(BoardCompose, TheSidelineShowsTheOpenBoardBelowItsTabs) {
  ASSERT_TRUE(board_hook::installed());
  View v = test_view(40, 120);
  v.experimental_backlog_view = true;
  v.sideline_view = SidelineView::Backlog;
  // Composes anew at each call, so a change to the view or board shows in the next frame.
  auto fresh = [&] { return v.compose_at(std::chrono::steady_clock::now()); };
  EXPECT_GE(row_with(fresh(), "backlog off (pref)"), 0) << "no board yet";
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1", "first")})})}));
  // Column 1 is "Now" in the default order, which puts the cursor on the lane's only card.
  b.focus_col = 1;
  const proto::Frame f = fresh();
  const int bar = row_with(f, "Search: any");
  ASSERT_GE(bar, 1) << "below the tab row";
  EXPECT_EQ(frame_row(f, uint16_t(bar)).find("Search"), 0u) << "from the panel's first column";
  EXPECT_LT(frame_row(f, uint16_t(bar)).find("Search"), size_t(v.panel_w()));
  // The title and the card must come below the search bar, so these compare with `bar` and not
  // with fixed rows.
  EXPECT_GT(row_with(f, "backlog ? kanban"), bar);
  EXPECT_GT(row_with(f, "a-1 first"), bar);
  EXPECT_EQ(row_with(f, "backlog off (pref)"), -1);
  EXPECT_FALSE(v.close_chips().empty()) << "the board's esc chip is a close target";
}

TEST(BoardCompose, FullScreenAndThePopupOverIt) {
  View v = test_view(30, 100);
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1", "first")})})}));
  v.board_full = true;
  proto::Frame f = v.compose_at(std::chrono::steady_clock::now());
  // Full screen has no tab row above the board, so the search bar moves up to row 0.
  EXPECT_EQ(row_with(f, "Search: any"), 0);
  EXPECT_EQ(frame_row(f, 0).find("Search"), 0u);
  b.show_keys = true;
  // The earlier frame is a finished picture; the popup appears only after composing again.
  f = v.compose_at(std::chrono::steady_clock::now());
  EXPECT_GE(row_with(f, "backlog keys"), 0);
  EXPECT_GE(row_with(f, "hjkl move - [ ] lane - L lanes"), 0);
}

TEST(BoardCompose, AListViewsNodeIdIsClickable) {
  View v = test_view(30, 100);
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("ab12-cafe", "first")})})}));
  b.query.list = true;
  v.board_full = true;
  const proto::Frame f = v.compose_at(std::chrono::steady_clock::now());
  const int r = row_with(f, "ab12-cafe first");
  ASSERT_GE(r, 0);
  const auto col = frame_row(f, uint16_t(r)).find("ab12-cafe");
  // Clickable spans are looked up by screen position, so the frame must be composed before this
  // call.
  EXPECT_EQ(backlog_style::span_at(uint16_t(r), uint16_t(col)), "ab12-cafe");
  // The id is nine characters long and covers offsets 0 to 8. Offset 10 is the "f" of "first",
  // where the span must already have ended.
  EXPECT_EQ(backlog_style::span_at(uint16_t(r), uint16_t(col + 10)), std::nullopt);
}

}  // namespace
}  // namespace jiv::client::backlog_board
