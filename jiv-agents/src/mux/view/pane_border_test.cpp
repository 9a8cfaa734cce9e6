/*
 * Checks the rows character by character at widths chosen around the points where a label drops
 * out. The text helper flattens an edge for comparison, edge_cols confirms that the row fills its
 * width exactly, and the last test checks the kinds that flattening discards.
 */
#include "mux/view/pane_border.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace jiv::pane_border {
namespace {

std::string text(const Edge& e) {
  std::string s;
  for (const auto& [c, k] : e) text::append_utf8(s, c);
  return s;
}

std::string rules(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "─";
  return s;
}

// The title takes 6 columns and the full status 15, or 8 without the model and 2 with the glyph
// alone.
BorderLabels claude() {
  BorderLabels l;
  l.glyph = U'●';
  l.badge = "Work";
  l.title = "claude";
  l.model = "gpt5";
  return l;
}

TEST(PaneBorder, TopRowLevels) {
  struct Case {
    uint16_t width;
    bool grip;
    uint8_t level;
    std::string top;
  };
  // The title part, gap and status need 6 + 4 + 1 + 15 = 26 columns, which fit the 38 inside width
  // 40 but not the 22 inside width 24. Without the model they need 19, one more than width 20 has
  // inside.
  for (const Case& c : std::vector<Case>{
           {40, false, 0, "╭─ claude ─" + rules(13) + " ● Work · gpt5 ╮"},
           {24, false, 3, "╭─ claude ─" + rules(4) + " ● Work ╮"},
           {20, false, 4, "╭─ claude ─" + rules(6) + " ●╮"},
       }) {
    Edges e = edges(claude(), c.width, c.grip);
    EXPECT_EQ(e.top_level, c.level) << c.width;
    EXPECT_EQ(text(e.top), c.top);
    EXPECT_EQ(edge_cols(e.top), c.width);
  }
  // With the grip on 41 columns: 17 columns of title part, a long title cut to 13, five rules.
  BorderLabels l = claude();
  l.title = "a-much-longer-title";
  Edges g = edges(l, 41, true);
  std::string top = text(g.top);
  EXPECT_TRUE(top.starts_with("╭─ a-much-longer ─")) << top;
  EXPECT_EQ(edge_cols(g.top), 41u);
  EXPECT_EQ(g.top_level, 0);  // the 15 columns of status fit in the 17 right of the grip
  // The eight rules are the one closing the title part, five for the grip and two filling up to
  // the status.
  EXPECT_EQ(top.substr(0, top.size() - std::string(" ● Work · gpt5 ╮").size()).ends_with(rules(2 + 5 + 1)), true);
  // No glyph: the title may use the whole row; an empty title keeps its spaces.
  BorderLabels plain;
  plain.title = std::string(60, 'x');
  // Width 30 has 28 columns inside, and the title's surround takes 4 of them, leaving 24.
  EXPECT_EQ(text(edges(plain, 30, false).top), "╭─ " + std::string(24, 'x') + " ─╮");
  plain.title = "";
  EXPECT_TRUE(text(edges(plain, 20, false).top).starts_with("╭─  ─"));
}

TEST(PaneBorder, BottomRowDropsContextThenNode) {
  BorderLabels l;
  l.title = "t";
  l.branch = "main";
  l.node = "N-1";
  l.ctx = "40%";
  struct Case {
    uint16_t width;
    uint8_t level;
    std::string bottom;
  };
  // The left part is 13 columns and the context 10, so with the rule both need 24. Width 24 has
  // only 22 inside and loses the context; width 14 has 12, short of the 14 the node needs.
  for (const Case& c : std::vector<Case>{
           {40, 0, "╰─ main · N-1  " + rules(14) + " ctx 40% ─╯"},
           {24, 1, "╰─ main · N-1  " + rules(8) + "╯"},
           {14, 2, "╰─ main " + rules(5) + "╯"},
           {8, 2, "╰─ main╯"},
       }) {
    Edges e = edges(l, c.width, false);
    EXPECT_EQ(e.bottom_level, c.level) << c.width;
    EXPECT_EQ(text(e.bottom), c.bottom);
    EXPECT_EQ(edge_cols(e.bottom), c.width);
  }
  // A node needs a branch to be drawn, so only rules remain.
  BorderLabels node_only;
  node_only.node = "N-1";
  EXPECT_EQ(text(edges(node_only, 22, false).bottom), "╰" + rules(20) + "╯");
}

TEST(PaneBorder, KindsTagTheirText) {
  Edges e = edges(claude(), 40, false);
  std::string title, glyph, badge, model;
  for (const auto& [c, k] : e.top) {
    // Line characters go nowhere, which is why the glyph comes out without its leading space while
    // the badge keeps both of its own.
    std::string* into = k == EdgeKind::Title ? &title : k == EdgeKind::Glyph ? &glyph : k == EdgeKind::Badge ? &badge
                        : k == EdgeKind::Model ? &model : nullptr;
    if (into) text::append_utf8(*into, c);
  }
  EXPECT_EQ(title, "claude");
  EXPECT_EQ(glyph, "●");
  EXPECT_EQ(badge, " Work ");
  EXPECT_EQ(model, "· gpt5 ");
}

}  // namespace
}  // namespace jiv::pane_border
