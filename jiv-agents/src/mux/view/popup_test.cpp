#include "mux/view/popup.h"

#include <gtest/gtest.h>

namespace jiv::popup {
namespace {

const PopupAnchor kCentred{PopupAnchor::Centred{}};

Item item(std::string label, bool enabled = true, std::string hint = "") {
  return Item{enabled, "•", std::move(label), std::move(hint)};
}
Grid grid(size_t n) {
  Grid g;
  for (size_t i = 0; i < n; ++i) g.cells.push_back(GridCell{"◧", "cell" + std::to_string(i)});
  return g;
}

TEST(PopupModel, TargetsSkipWhatCannotBeChosen) {
  Popup p({Header{"h"}, item("a"), item("off", false), Separator{}, Choice{"c"}, grid(2), Grid{},
           Swatch{false, "●", "s", "v", {}}, Swatch{true, "●", "t", "v", {}}, Legend{"k", "d"}, Input{0, "l", "", ""},
           Text{"t"}},
          kCentred);
  EXPECT_EQ(p.targets(), (std::vector<Target>{{1, 0}, {4, 0}, {5, 0}, {5, 1}, {8, 0}}));
  // The disabled item is not counted: target 1 is the choice on row 4.
  p.select(1);
  EXPECT_EQ(p.selected(), (Target{4, 0}));
}

TEST(PopupModel, SelectClampsAndAnOutOfRangeSelectionReadsAsTheLast) {
  Popup p({item("a"), item("b"), item("c"), item("d")}, kCentred);
  p.select(99);
  EXPECT_EQ(p.selection, 3u);
  p.selection = 50;
  EXPECT_EQ(p.selected(), (Target{3, 0}));
}

TEST(PopupModel, NoTargetsMeansNothingMoves) {
  Popup p({Header{"h"}, Text{"t"}, Separator{}, Legend{"k", "d"}, Input{0, "l", "x", ""}}, kCentred);
  EXPECT_TRUE(p.targets().empty());
  EXPECT_FALSE(p.selected());
  p.selection = 4;
  p.select(2);
  for (NavDir d : {NavDir::Up, NavDir::Down, NavDir::Left, NavDir::Right}) p.nav(d);
  EXPECT_EQ(p.selection, 4u);
}

TEST(PopupModel, NavBetweenGridAndItemsKeepsTheColumnWhereItCan) {
  // row 0: a grid of 3 cells; row 1: an item; row 2: a grid of 2 cells.
  Popup p({grid(3), item("x"), grid(2)}, kCentred);
  struct Case {
    size_t from;
    NavDir dir;
    size_t to;
  };
  const Case cases[] = {
      {2, NavDir::Down, 3},   // cell 2 down lands on the item
      {3, NavDir::Up, 0},     // the item's cell 0 carries up
      {3, NavDir::Down, 4},   // item down to the lower grid's cell 0
      {5, NavDir::Up, 3},     // lower grid cell 1 up to the item
      {2, NavDir::Right, 2},  // the last cell goes no further right
      {0, NavDir::Left, 0},   // cell 0 goes no further left
      {1, NavDir::Left, 0},
      {1, NavDir::Right, 2},
      {0, NavDir::Up, 0},     // no wrap-around at the top
      {5, NavDir::Down, 5},   // nor at the bottom
      {3, NavDir::Right, 3},  // an item has no cell to its right
  };
  for (const Case& c : cases) {
    p.selection = c.from;
    p.nav(c.dir);
    EXPECT_EQ(p.selection, c.to) << "from " << c.from << " dir " << int(c.dir);
  }
  // Down from the wide grid's last cell onto a two-cell grid lands on its last cell.
  Popup q({grid(3), grid(2)}, kCentred);
  q.selection = 2;
  q.nav(NavDir::Down);
  EXPECT_EQ(q.selected(), (Target{1, 1}));
}

TEST(PopupModel, Widths) {
  struct Case {
    PopupRow row;
    bool key_column;
    size_t want;
  };
  const Case cases[] = {
      {Item{true, "•", "abcd", "x"}, false, 1 + 5 + 4 + 1},
      {Item{true, "•", "abcd", "x"}, true, 1 + 4 + 4},
      {Header{"abc"}, false, 5},
      {Choice{"漢字"}, false, 6},
      {Separator{}, false, 0},
      {Legend{"ctrl", "quit"}, false, 4 + 4},
      {Legend{"ctrl", "quit"}, true, 4 + 4 + 4},
      {Swatch{true, "●", "red", "#f00", {}}, false, 1 + 7 + 3},
      {Swatch{true, "●", "red", "#f00", {}}, true, 1 + 7 + 3},
      {Input{0, "name", "", ""}, false, 1 + 6 + 4},
      {Input{0, "name", "", "type"}, false, 5 + 6 + 4},
      {Input{0, "name", "abcdefgh", "type"}, false, 8 + 6 + 4},
  };
  for (const Case& c : cases) {
    Popup p({c.row}, kCentred);
    p.key_column = c.key_column;
    EXPECT_EQ(p.measure_content_w(), c.want) << c.row.index() << " key_column " << c.key_column;
  }
  Popup g({Grid{{GridCell{"◧", "Move Left"}, GridCell{"◨", "Right"}}}}, kCentred);
  EXPECT_EQ(g.grid_cell_w(), 1 + 3 + 9u);
  EXPECT_EQ(g.measure_content_w(), 2 * 13u);
  EXPECT_EQ(Popup({}, kCentred).grid_cell_w(), 0u);
}

TEST(PopupModel, RowsCompareByKindAndFields) {
  proto::Color r{proto::Color::Kind::Rgb, 0, 255, 0, 0}, b{proto::Color::Kind::Rgb, 0, 0, 0, 255};
  const Swatch red{true, "●", "x", "v", chrome::Role::literal(r)};
  Swatch blue = red;
  blue.colour = chrome::Role::literal(b);
  EXPECT_EQ(PopupRow(Separator{}), PopupRow(Separator{}));
  EXPECT_NE(PopupRow(red), PopupRow(blue));
  EXPECT_NE(PopupRow(Header{"a"}), PopupRow(Text{"a"}));
  EXPECT_NE(PopupRow(grid(2)), PopupRow(grid(3)));
  EXPECT_EQ((std::vector<PopupRow>{grid(2), item("a")}), (std::vector<PopupRow>{grid(2), item("a")}));
}

TEST(PopupModel, DefaultsFollowTheAnchor) {
  Popup c({}, kCentred);
  EXPECT_FALSE(c.chrome.compact);
  EXPECT_TRUE(c.chrome.close_hint);
  EXPECT_EQ(c.max_w, 60u);
  Popup a = Popup({}, PopupAnchor{PopupAnchor::At{3, 4}}).footer("f");
  EXPECT_TRUE(a.chrome.compact);
  EXPECT_EQ(a.chrome.footer, "f");
}

TEST(PopupModelDeath, BadGlyphsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Popup({Item{true, "", "x", ""}}, kCentred), "menu glyph must be a non-empty BMP string: \"\"");
  EXPECT_DEATH(Popup({Item{true, "\xF0\x9F\x98\x80", "x", ""}}, kCentred), "menu glyph must be a non-empty BMP");
  EXPECT_DEATH(Popup({Grid{{GridCell{"\xF0\x9F\x98\x80", "x"}}}}, kCentred), "non-empty BMP");
  EXPECT_DEATH(Popup({Swatch{true, "", "x", "v", {}}}, kCentred), "non-empty BMP");
}

}  // namespace
}  // namespace jiv::popup
