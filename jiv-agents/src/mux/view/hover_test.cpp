#include "mux/view/hover.h"

#include <gtest/gtest.h>

#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client::hover_tests {
namespace {

using namespace std::chrono_literals;

const DragInstant t0{};

View two_panes() {
  View v = chrome_screen::two_pane_screen({chrome_screen::squad_agent("a", 1)});
  v.hover_focus = true;
  return v;
}

TEST(Hover, LinkProbeStartsPerContentCell) {
  View v = two_panes();
  // Pane 2's content starts one cell inside its border: screen row 2, column 28 + 46 + 1.
  on_hover(v, 2, 75, t0);
  ASSERT_TRUE(v.link_hover.due);
  EXPECT_EQ(*v.link_hover.due, t0 + 50ms);
  EXPECT_EQ(v.link_hover.pane, 2u);
  EXPECT_EQ(v.link_hover.row, 0);
  EXPECT_EQ(v.link_hover.col, 0);
  const uint64_t first = v.link_hover.probe;
  v.link_hover.sent = true;
  v.link_hover.link_cells = std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}};
  on_hover(v, 2, 75, t0 + 10ms);  // the same cell: nothing restarts
  EXPECT_EQ(v.link_hover.probe, first);
  EXPECT_TRUE(v.link_hover.sent);
  on_hover(v, 2, 76, t0 + 20ms);  // the next cell: a new probe, the underline cleared
  EXPECT_EQ(v.link_hover.probe, first + 1);
  EXPECT_EQ(*v.link_hover.due, t0 + 70ms);
  EXPECT_FALSE(v.link_hover.sent);
  EXPECT_FALSE(v.link_hover.link_cells);
  on_hover(v, 1, 75, t0 + 30ms);  // pane 2's border: outside every content area
  EXPECT_FALSE(v.link_hover.due);
}

TEST(Hover, FocusFollowsToOtherPanesOnly) {
  View v = two_panes();
  on_hover(v, 10, 90, t0);
  ASSERT_TRUE(v.hover.focus_target);
  EXPECT_EQ(*v.hover.focus_target, std::make_pair(uint64_t{2}, t0));
  on_hover(v, 11, 95, t0 + 100ms);  // still pane 2: the first instant stays
  EXPECT_EQ(v.hover.focus_target->second, t0);
  on_hover(v, 10, 40, t0 + 200ms);  // the focused pane clears it
  EXPECT_FALSE(v.hover.focus_target);
  v.overlays.open = Overlay::Settings;  // another region has the keys
  on_hover(v, 10, 90, t0);
  EXPECT_FALSE(v.hover.focus_target);
  v.overlays.open.reset();
  v.overlays.open = Overlay::OrgBoard;  // the org board holds the keys
  on_hover(v, 10, 90, t0);
  EXPECT_FALSE(v.hover.focus_target);
  v.overlays.open.reset();
  on_hover(v, 10, 90, t0);
  EXPECT_TRUE(v.hover.focus_target);
  v.hover_focus = false;
  on_hover(v, 10, 90, t0);
  EXPECT_FALSE(v.hover.focus_target);
}

TEST(Hover, AffordancesUnderThePointer) {
  View v = two_panes();
  on_hover(v, 5, 73, t0);
  EXPECT_EQ(v.hover.seam, (Seam{1, 2, false}));
  EXPECT_FALSE(v.side.edge_hovered);
  EXPECT_TRUE(refresh_hover_affordances(v, 1, 50));  // pane 1's grip
  EXPECT_EQ(v.hovered_grip, 1u);
  EXPECT_FALSE(v.hover.seam);
  EXPECT_FALSE(refresh_hover_affordances(v, 5, 27));
  EXPECT_TRUE(v.side.edge_hovered);
  EXPECT_FALSE(v.hovered_grip);
  on_hover(v, 2, 3, t0);
  EXPECT_EQ(v.side.hovered_row, 1u);  // the agent row under the workspace header
  v.feed_open = true;
  EXPECT_FALSE(refresh_hover_affordances(v, 5, 80));
  EXPECT_TRUE(v.hover.feed_edge);  // 120 − 40
}

}  // namespace
}  // namespace jiv::client::hover_tests
