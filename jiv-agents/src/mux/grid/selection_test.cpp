#include <gtest/gtest.h>

#include "mux/grid/pane.h"

namespace jiv::vt {
namespace {

bool selected(const Pane& p, int row, int col) {
  const auto f = p.frame();
  return (f.cells[static_cast<size_t>(row) * f.cols + col].flags & proto::cell_flags::selected) != 0;
}

TEST(PaneSelection, PointerSelectionText) {
  Pane p(4, 20);
  p.feed("hello world   \r\nsecond line\r\n");
  p.selection_start(0, 6);
  EXPECT_EQ(p.selection_state(), Pane::SelectionState::Started);
  EXPECT_EQ(p.selection_to_string(), "") << "a press alone selects nothing";
  p.selection_extend(1, 5);
  EXPECT_EQ(p.selection_state(), Pane::SelectionState::Extended);
  EXPECT_EQ(p.selection_to_string(), "world\nsecond");
  EXPECT_TRUE(selected(p, 0, 6));
  EXPECT_TRUE(selected(p, 1, 0));
  EXPECT_FALSE(selected(p, 0, 5));

  p.selection_extend(0, 0);  // back past where it began
  EXPECT_EQ(p.selection_to_string(), "hello w");
  p.selection_extend(0, 99);  // a cell past the edge is the last column
  EXPECT_EQ(p.selection_to_string(), "world");
  p.selection_clear();
  EXPECT_EQ(p.selection_state(), Pane::SelectionState::None);
  EXPECT_FALSE(selected(p, 0, 6));
}

TEST(PaneSelection, WrappedRowsRunOnAndHistoryLinesCount) {
  Pane p(2, 5);
  p.feed("abcdefgh\r\nxy\r\nz");
  // "abcde" wrapped into "fgh", then "xy" and "z": two lines went into the history.
  ASSERT_EQ(p.history(), 2u);
  p.selection_start(-2, 1);
  p.selection_extend(0, 1);
  EXPECT_EQ(p.selection_to_string(), "bcdefgh\nxy");
  p.feed("\r\nmore");  // output scrolling past keeps the selection on its text
  EXPECT_EQ(p.selection_to_string(), "bcdefgh\nxy");
}

}  // namespace
}  // namespace jiv::vt
