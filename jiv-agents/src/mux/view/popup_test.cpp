#include "mux/view/popup.h"

#include <gtest/gtest.h>

#include "mux/view/width.h"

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

std::vector<PopupRow> choices(size_t n) {
  std::vector<PopupRow> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(Choice{"line " + std::to_string(i)});
  return rows;
}

TEST(PopupLayout, TallListIsCappedAndFollowsTheSelection) {
  Popup p(choices(40), kCentred);
  p.max_h_pct = 60;
  p.chrome.footer = "footer";
  p.chrome.header = "header";  // four rows of frame around the body
  ASSERT_EQ(p.chrome.rows_overhead(), 4u);
  Rendered r = p.render(30, 80);
  EXPECT_EQ(r.height(), 18u + 4u);
  p.select(25);
  p.follow_sel(30, 80);
  EXPECT_EQ(p.scroll, 8u);
  r = p.render(30, 80);
  EXPECT_NE(r.lines[2].text.find("line 8 "), std::string::npos);
  EXPECT_NE(r.lines[2 + 17].text.find("line 25"), std::string::npos);
  // A scrollbar column is drawn only while the lines overflow.
  EXPECT_EQ(r.width, p.inner_w(80) + 2 + 2 + 1);
  // The selected line carries the hit of target 25 wherever it is shown.
  EXPECT_EQ(r.target_at(r.top + 2 + 17, r.left + 4), 25u);
  // A scroll past the end is lowered even with nothing selected.
  Popup q(std::vector<PopupRow>{Text{"a"}, Text{"b"}}, kCentred);
  q.scroll = 9;
  q.follow_sel(30, 80);
  EXPECT_EQ(q.scroll, 0u);
}

TEST(PopupLayout, ClampSelectionToTheShownLines) {
  Popup p(choices(40), kCentred);
  p.max_h_pct = 60;
  p.select(2);
  p.scroll = 10;
  p.clamp_sel_to_view(30, 80);
  EXPECT_EQ(p.selection, 10u);
  p.select(15);
  p.clamp_sel_to_view(30, 80);
  EXPECT_EQ(p.selection, 15u);
}

TEST(PopupLayout, Placement) {
  // Six items in the compact box make it 8 rows high; their labels make it 20 columns wide.
  std::vector<PopupRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(Item{true, "•", "abcdefghij", ""});
  struct Case {
    uint16_t row, col;
    uint16_t top, left;
  };
  const Case cases[] = {
      {20, 75, 12, 60},  // too low: opens upward; too far right: pulled in
      {3, 4, 3, 4},
      {16, 0, 16, 0},  // 16 + 8 fits 24 exactly
  };
  for (const Case& c : cases) {
    Popup p(rows, PopupAnchor{PopupAnchor::At{c.row, c.col}});
    Rendered r = p.render(24, 80);
    ASSERT_EQ(r.height(), 8u);
    ASSERT_EQ(r.width, 20u);
    EXPECT_EQ(r.top, c.top) << c.row;
    EXPECT_EQ(r.left, c.left) << c.col;
  }
  Popup centred(rows, kCentred);
  Rendered r = centred.render(24, 80);
  EXPECT_EQ(r.top, (24 - r.height()) / 2);
  EXPECT_EQ(r.left, (80 - r.width) / 2);
}

TEST(PopupLayout, InnerWidthCaps) {
  Popup wide({Text{std::string(150, 'x')}}, kCentred);
  EXPECT_EQ(wide.inner_w(200), 60u);
  EXPECT_EQ(wide.inner_w(3), 1u);
  EXPECT_EQ(wide.inner_w(0), 1u);
  wide.max_w = 100;
  EXPECT_EQ(wide.inner_w(50), 46u);
  Popup narrow({Text{"ab"}}, kCentred);
  narrow.min_w = 30;
  EXPECT_EQ(narrow.inner_w(80), 30u);
}

TEST(PopupLayout, WrappingKeepsSourcesAndIndents) {
  const std::vector<PopupRow> rows{Legend{"ctrl-x", "one two three four five six seven"}, Text{"fits"},
                                   Item{true, "•", "alpha beta gamma delta", ""}};
  auto [lines, src] = wrap_rows(rows, 20, 6, false);
  ASSERT_EQ(lines.size(), src.size());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::get<Legend>(lines[0]).key, "ctrl-x");
  // Continuation lines of a legend are accent headers lined up under the description.
  const auto& cont = std::get<Header>(lines[1]);
  EXPECT_EQ(cont.text.substr(0, 7), std::string(7, ' '));
  EXPECT_EQ(src[1], 0u);
  size_t text_at = 0;
  while (!std::holds_alternative<Text>(lines[text_at])) ++text_at;
  EXPECT_EQ(src[text_at], 1u);
  EXPECT_TRUE(std::holds_alternative<Item>(lines[text_at + 1]));
  EXPECT_TRUE(std::holds_alternative<Header>(lines.back()));
  EXPECT_EQ(src.back(), 2u);
  // Every word survives the wrap.
  std::string all;
  for (const auto& l : lines)
    if (const auto* h = std::get_if<Header>(&l)) all += h->text;
  EXPECT_NE(all.find("seven"), std::string::npos);
  EXPECT_NE(all.find("delta"), std::string::npos);
}

TEST(PopupLayout, HitIdsAreTargetIndicesAndDisabledItemsAreMuted) {
  Popup p({Header{"title"}, Item{true, "•", "a", ""}, Item{false, "•", "off", ""}, Grid{{GridCell{"◧", "L"}, GridCell{"◨", "R"}}},
           Choice{"c"}},
          kCentred);
  p.select(1);  // the grid's first cell
  Rendered r = p.render(24, 80);
  // Frame: the top border, then one line per row.
  auto line = [&](size_t row) { return r.lines[1 + row]; };
  EXPECT_TRUE(line(0).hits.empty());
  ASSERT_EQ(line(1).hits.size(), 1u);
  EXPECT_EQ(line(1).hits[0].id, 0);
  EXPECT_TRUE(line(2).hits.empty());
  ASSERT_EQ(line(3).hits.size(), 2u);
  EXPECT_EQ(line(3).hits[1].id, 2);
  EXPECT_EQ(line(4).hits[0].id, 3);
  // The disabled item is drawn muted; the selected grid cell in the highlight.
  EXPECT_EQ(line(2).roles[4].kind, chrome::RoleKind::Muted);
  EXPECT_EQ(line(3).roles[3].kind, chrome::RoleKind::Highlight);
  EXPECT_NE(line(3).roles[3 + p.grid_cell_w()].kind, chrome::RoleKind::Highlight);
  EXPECT_EQ(line(0).roles[3].kind, chrome::RoleKind::Accent);
  // Border rows give no target; the close hint gives the close id only.
  EXPECT_FALSE(r.target_at(r.top, r.left + 1));
  size_t esc = r.lines[0].text.find("esc");
  ASSERT_NE(esc, std::string::npos);
  const uint16_t esc_col = uint16_t(r.left + r.width - 4);
  EXPECT_EQ(r.hits_at(r.top, esc_col), std::vector<int64_t>{chrome::kCloseId});
  EXPECT_FALSE(r.target_at(r.top, esc_col));
  EXPECT_TRUE(r.contains(r.top, r.left));
  EXPECT_FALSE(r.contains(r.top, uint16_t(r.left + r.width)));
  EXPECT_FALSE(r.contains(uint16_t(r.top + r.height()), r.left));
}

TEST(PopupLayout, GridCellsAreCentredInEqualColumns) {
  Popup p({Grid{{GridCell{"a", "123456"}, GridCell{"b", "1"}, GridCell{"c", "12"}}}, Text{std::string(38, 'x')}},
          kCentred);
  ASSERT_EQ(p.grid_cell_w(), 10u);
  ASSERT_EQ(p.inner_w(80), 40u);
  Rendered r = p.render(24, 80);
  const auto& g = r.lines[1];
  ASSERT_EQ(g.hits.size(), 3u);
  // Hit columns are counted from the frame's left border, two cells of padding in.
  EXPECT_EQ(g.hits[0].col, 3);
  EXPECT_EQ(g.hits[1].col, 13);
  EXPECT_EQ(g.hits[2].col, 23);
  EXPECT_EQ(g.hits[2].width, 10);
  EXPECT_NE(g.text.find("   b 1    "), std::string::npos);
}

TEST(PopupLayout, ItemHintsAndKeyColumn) {
  struct Case {
    bool hints_right, key_column;
    std::string body;  // the 20 text cells after the frame's "│  "
  };
  const Case cases[] = {
      {false, false, " • Stop          s  "},  // the hint ends two cells before the edge
      {true, false, " • Stop            s"},
      {false, true, " • Stop            "},  // no hint in a key column
  };
  for (const Case& c : cases) {
    Popup p({Item{true, "•", "Stop", "s"}, Text{std::string(18, 'x')}}, kCentred);
    p.hints_right = c.hints_right;
    p.key_column = c.key_column;
    ASSERT_EQ(p.inner_w(80), 20u);
    Rendered r = p.render(24, 80);
    const std::string& t = r.lines[1].text;
    EXPECT_EQ(t.substr(t.find("│") + 5, c.body.size()), c.body) << c.hints_right << c.key_column;
  }
  // A selected key-column item is drawn in the selected role throughout; a plain one bars it.
  Popup k({Item{true, "•", "Stop", "s"}}, kCentred);
  k.key_column = true;
  Rendered r = k.render(24, 80);
  EXPECT_EQ(r.lines[1].roles[3].kind, chrome::RoleKind::Selected);
  EXPECT_EQ(r.lines[1].roles[8].kind, chrome::RoleKind::Selected);
  k.key_column = false;
  r = k.render(24, 80);
  EXPECT_EQ(r.lines[1].roles[8].kind, chrome::RoleKind::Highlight);
}

TEST(PopupLayout, LinesReadBackCharacterForCharacter) {
  // A popup 20 cells wide inside (the row of 18 x's and the cap set it); each case's rows
  // come first, and its lines are read back from the first body line on.
  const std::string sp2 = "  ", bar = "│";
  struct Case {
    const char* what;
    std::vector<PopupRow> rows;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"two-, three- and four-byte characters, the last one wide",
       {Text{"é✎😀x"}},
       {bar + sp2 + " é✎😀x" + std::string(14, ' ') + bar}},
      {"a byte that does not decode is shown as U+FFFD", {Text{"a\xff" "b"}}, {bar + sp2 + " a�b" + std::string(16, ' ') + bar}},
      {"a rule spans the line", {Separator{}}, {bar + sp2 + [] {
                                                  std::string r;
                                                  for (int i = 0; i < 20; ++i) r += "─";
                                                  return r;
                                                }() + bar}},
      {"a label that just fits beside its hint",
       {Item{true, "•", "abcdefghijklm", "s"}},
       {bar + sp2 + " • abcdefghijklm s  " + bar}},
      {"one cell more and the label breaks under itself",
       {Item{true, "•", "abcdefghijklmn", "s"}},
       {bar + sp2 + " • abcdefghijklm s  " + bar, bar + sp2 + "   n" + std::string(16, ' ') + bar}},
      {"wide characters count two cells", {Item{true, "•", "漢字", "s"}}, {bar + sp2 + " • 漢字" + std::string(10, ' ') + "s  " + bar}},
      {"no hint", {Item{true, "•", "Stop", ""}}, {bar + sp2 + " • Stop" + std::string(13, ' ') + bar}},
  };
  for (const Case& c : cases) {
    std::vector<PopupRow> rows = c.rows;
    rows.push_back(Text{std::string(18, 'x')});
    Popup p(rows, kCentred);
    p.max_w = 20;
    ASSERT_EQ(p.inner_w(80), 20u) << c.what;
    const Rendered r = p.render(24, 80);
    ASSERT_GE(r.lines.size(), c.lines.size() + 3) << c.what;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(r.lines[1 + i].text, c.lines[i]) << c.what << " line " << i;
    // One role per character, as the painter reads them.
    EXPECT_EQ(r.lines[1].roles.size(), chrome::code_points(r.lines[1].text).size()) << c.what;
  }
}

TEST(PopupLayout, InputShowsPlaceholderAndKeepsTheCursorInView) {
  Popup p({Input{0, "name", "", "type here"}}, kCentred);
  Rendered r = p.render(24, 80);
  const auto& l = r.lines[1];
  const size_t at = l.text.find(" name: ");
  ASSERT_NE(at, std::string::npos);
  // "│  " is three characters; the cursor cell follows the prefix of seven.
  EXPECT_EQ(l.roles[3 + 1].kind, chrome::RoleKind::Accent);
  EXPECT_EQ(l.roles[3 + 7].kind, chrome::RoleKind::Selected);
  EXPECT_EQ(l.roles[3 + 8].kind, chrome::RoleKind::Rule);
  EXPECT_NE(l.text.find(" name:  type here"), std::string::npos);

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += char('a' + i % 26);
  Popup q({Input{100, "n", hundred, ""}}, kCentred);
  q.max_w = 20;
  r = q.render(24, 80);
  const std::string& t = r.lines[1].text;
  // The window of text (15 cells with the cursor's) ends at the cursor: the last
  // characters, then one space for the cursor.
  EXPECT_NE(t.find(" n: " + hundred.substr(100 - 14) + " "), std::string::npos) << t;
}

TEST(PopupLayout, WrappedRowsCountAsTheirLines) {
  // Twenty rows of two wrapped lines each: 40 lines, of which 60% of 30 rows show 18.
  std::vector<PopupRow> rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back(Choice{"row" + std::to_string(i) + " " + std::string(20, 'w') + " " + std::string(20, 'v')});
  Popup p(rows, kCentred);
  p.max_w = 30;
  p.max_h_pct = 60;
  const auto src = p.line_src(80);
  ASSERT_EQ(src.size(), 40u);
  EXPECT_EQ(src[2], 1u);
  EXPECT_EQ(p.render(30, 80).height(), 18u + p.chrome.rows_overhead());
  // Row 12 starts at line 24: following it scrolls so that line is the last shown.
  p.select(12);
  p.follow_sel(30, 80);
  EXPECT_EQ(p.scroll, 24u - 18u + 1u);
  // Its continuation line is not clickable; its first line is target 12.
  const Rendered r = p.render(30, 80);
  const size_t first = 1 + (24 - p.scroll);
  EXPECT_EQ(r.target_at(uint16_t(r.top + first), uint16_t(r.left + 4)), 12u);
  EXPECT_FALSE(r.target_at(uint16_t(r.top + first - 1), uint16_t(r.left + 4)));
}

TEST(PopupLayout, SwatchesShowTheirColourOnlyInAKeyColumn) {
  const chrome::Role red = chrome::Role::literal(proto::Color{proto::Color::Kind::Rgb, 0, 255, 0, 0});
  Popup p({Swatch{true, "●", "accent", "#ff0000", red}}, kCentred);
  Rendered r = p.render(24, 80);
  // Without a key column: the value at the right, no swatch, no selection mark though selected.
  EXPECT_EQ(r.lines[1].text.find("██"), std::string::npos);
  EXPECT_NE(r.lines[1].text.find("#ff0000"), std::string::npos);
  for (const auto& role : r.lines[1].roles) {
    EXPECT_NE(role.kind, chrome::RoleKind::Selected);
    EXPECT_NE(role.kind, chrome::RoleKind::Highlight);
  }
  p.key_column = true;
  r = p.render(24, 80);
  const std::u32string line = chrome::code_points(r.lines[1].text);
  const size_t at = line.find(U"██");
  ASSERT_NE(at, std::u32string::npos);
  EXPECT_EQ(r.lines[1].roles[at], red);
  EXPECT_EQ(r.lines[1].roles[at + 3].kind, chrome::RoleKind::Selected);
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
