/*
 * Plays press, drag and release events through the mouse input code and checks which messages it
 * sends, which drag record is left and which menu opens. Events go in through the fixture's `run`,
 * messages are read back from `sent`, and time moves only when a test changes `now`, so the 500 ms
 * hold and the 5 s limit are tested to the millisecond. Records live in `view.drags`, except the
 * tab drag, which is in `state`. A second group ends gestures through the lone-Esc call instead of
 * a release.
 */
#include "mux/input/mouse_drag.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/input/testing/mouse_fixture.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/drop_zones.h"

namespace jiv::client {
namespace {

using namespace std::chrono_literals;
using K = proto::MouseKind::Kind;
using B = proto::MouseButton;

using testing::ev;

constexpr auto seam = testing::seam_text;

// Two panes side by side right of the 28-column sideline: pane 1 at column 0,
// 45 wide, pane 2 at column 46, 46 wide; the seam is screen column 73.
struct Drags : testing::MouseFixture {
  // The widths must add up: 45 for pane 1, 1 for the seam and 46 for pane 2 make the 92 area
  // columns, and the 28-column sideline brings the screen to 120. Pane 2 is added to the tab's
  // pane list as well as to the shown rectangles.
  Drags() {
    auto l = view.layout();
    l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 45}}, PaneRect{2, proto::Rect{46, 0, 38, 46}}};
    l.area_rows = 38;
    l.area_cols = 92;
    l.workspaces[0].tabs[0].panes.push_back(proto::PaneMeta{2, "sh", std::nullopt, std::nullopt, std::nullopt});
    view.set_layout(std::move(l));
  }
  // The screen row of the sideline row whose display row satisfies `pick`.
  template <class F>
  uint16_t sideline_row(F pick) const {
    const auto rows = view.painted_rows();
    // Starts at 1 because row 0 is the tab bar. The hit test returns an index into the painted
    // rows, which is checked against their size before use.
    for (uint16_t y = 1; y < view.rows(); ++y)
      if (const auto i = sideline_geom::sideline_row_at(view, y, 3); i && *i < rows.size() && pick(rows[*i])) return y;
    // This failure does not stop the test, which goes on with row 0.
    ADD_FAILURE() << "no such sideline row";
    return 0;
  }
  uint16_t alpha_row() const {
    // The kind is tested first, so `agent` is dereferenced only on agent rows.
    return sideline_row(
        [](const DisplayRow& r) { return r.kind == DisplayRow::Kind::AgentItem && r.agent->name == "alpha"; });
  }
  uint16_t workspace_row() const {
    return sideline_row([](const DisplayRow& r) { return r.kind == DisplayRow::Kind::WorkspaceHeader; });
  }
  // Tests take the existence of this file as the sign that a width was stored.
  std::filesystem::path prefs() const { return jiv::testing::tree() / "view" / "mux-view.json"; }
};

TEST(MouseDrags, SeamDragSendsOneResizePerNewCell) {
  Drags f;
  // The number sent is pane 1's new width, the pointer column less the sideline's 28: column 74
  // gives 46 and 75 gives 47. The repeated 74 and the release on 75 bring no new cell, so they
  // send nothing.
  f.run({ev(K::Press, 5, 73), ev(K::Drag, 5, 74), ev(K::Drag, 5, 74), ev(K::Drag, 5, 75), ev(K::Release, 5, 75)});
  EXPECT_EQ(f.sent, (std::vector<std::string>{seam(46), seam(47)}));
  EXPECT_FALSE(f.view.drags.seam);
  // Over the sideline the seam does not follow; the same gesture begun there is no seam drag.
  f.sent.clear();
  f.run({ev(K::Press, 5, 73), ev(K::Drag, 5, 10), ev(K::Release, 5, 10)});
  f.run({ev(K::Press, 6, 20), ev(K::Drag, 6, 21), ev(K::Drag, 6, 22), ev(K::Release, 6, 22)});
  EXPECT_EQ(f.sent, std::vector<std::string>{});
}

TEST(MouseDrags, RightPressDuringASeamDragEndsItAndOpensTheMenu) {
  Drags f;
  // The right press is not taken by the seam drag, so it ends the drag and still goes on to open
  // the menu. The seam had not moved, so nothing is sent.
  f.run({ev(K::Press, 5, 73), ev(K::Press, 5, 40, B::Right)});
  EXPECT_FALSE(f.view.drags.seam);
  EXPECT_TRUE(f.view.overlays.row_menu);
  EXPECT_TRUE(f.sent.empty());
}

TEST(MouseDrags, PaneDroppedOnTheTabBarBreaksOutElsewhereNothing) {
  Drags f;
  // Pane 1's grip: the middle three cells of its top border.
  ASSERT_EQ(grip_at(f.view, 1, 50), 1u);
  // Pane 1 covers screen columns 28 to 72, which puts its middle at 50. Crossing (3, 60), still
  // pane 1, sends nothing; the release on row 0 commits the break-out.
  f.run({ev(K::Press, 1, 50), ev(K::Drag, 3, 60), ev(K::Drag, 0, 60), ev(K::Release, 0, 60)});
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Command\":{\"BreakPane\":{\"pane\":1}}}"});
  f.sent.clear();
  f.run({ev(K::Press, 1, 50), ev(K::Drag, 5, 10), ev(K::Release, 5, 10)});
  EXPECT_EQ(f.sent, std::vector<std::string>{});
  // Dropped on pane 2's right part: moved beside it.
  f.run({ev(K::Press, 1, 50), ev(K::Drag, 20, 117), ev(K::Release, 20, 117)});
  EXPECT_EQ(f.sent,
            std::vector<std::string>{"{\"Command\":{\"MovePane\":{\"mover\":1,\"target\":2,\"dir\":\"Right\"}}}"});
}

TEST(MouseDrags, AgentRowReleasedBefore500msIsAClickAt500msItsMenu) {
  Drags f;
  const uint16_t y = f.alpha_row();
  f.run({ev(K::Press, y, 3)});
  ASSERT_TRUE(f.view.drags.row);
  f.now += 499ms;
  f.run({ev(K::Release, y, 3)});
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Command\":{\"FocusPane\":1}}"});
  EXPECT_FALSE(f.view.overlays.row_menu);

  f.sent.clear();
  f.run({ev(K::Press, y, 3)});
  f.now += 500ms;
  // The pointer is one column further on, but no Drag event came between, so the press still
  // counts as held still. The menu replaces the click and is anchored at the release cell, not the
  // press cell.
  f.run({ev(K::Release, y, 4)});
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.view.overlays.row_menu);
  EXPECT_EQ(f.view.overlays.row_menu->popup.anchor, (popup::PopupAnchor{popup::PopupAnchor::At{y, 4}}));
  EXPECT_FALSE(f.view.drags.row);
}

TEST(MouseDrags, AgentRowDroppedOnAPanePlacesIt) {
  Drags f;
  const uint16_t y = f.alpha_row();
  f.run({ev(K::Press, y, 3), ev(K::Drag, 20, 100), ev(K::Drag, 20, 117)});
  // Two seconds is past the 500 ms hold, so this shows that a moved row is dropped on its target
  // and opens no menu.
  f.now += 2s;
  f.run({ev(K::Release, 20, 117)});
  EXPECT_EQ(f.sent,
            std::vector<std::string>{"{\"Command\":{\"MovePane\":{\"mover\":1,\"target\":2,\"dir\":\"Right\"}}}"});
  EXPECT_FALSE(f.view.overlays.row_menu);
}

TEST(MouseDrags, HeldRowOpensItsMenuAResortedRowNeitherOpensNorClicks) {
  Drags f;
  const uint16_t y = f.workspace_row();
  // 499 ms is a click: the active workspace's header cycles its section view.
  const auto key = view_store::SectionKey{view_store::SectionKey::Kind::Squad, "/work/proj"};
  const auto before = f.view.section_view(key);
  f.run({ev(K::Press, y, 3)});
  f.now += 499ms;
  f.run({ev(K::Release, y, 3)});
  EXPECT_NE(f.view.section_view(key), before);
  EXPECT_FALSE(f.view.overlays.row_menu);
  EXPECT_FALSE(f.view.drags.hold);
  f.run({ev(K::Press, y, 3)});
  ASSERT_TRUE(f.view.drags.hold);
  f.now += 500ms;
  // A Move without a button is not a drag, so the hold survives it and the menu still opens.
  f.run({ev(K::Move, y, 5), ev(K::Release, y, 5)});
  ASSERT_TRUE(f.view.overlays.row_menu);
  EXPECT_FALSE(f.view.drags.hold);
  // The slot must be empty again for the later check that no menu opened.
  f.view.overlays.row_menu.reset();
  // The row's identity changes under the held press.
  f.run({ev(K::Press, y, 3)});
  ASSERT_TRUE(f.view.drags.hold);
  // Stands in for a re-sort that puts another row under the pointer. The wait of 1 s would
  // otherwise be enough for the menu, so only the changed identity keeps it shut.
  f.view.drags.hold->identity = "something else";
  f.now += 1s;
  f.run({ev(K::Release, y, 3)});
  EXPECT_FALSE(f.view.overlays.row_menu);
  EXPECT_TRUE(f.sent.empty());
  // A drag drops the record and goes on.
  f.run({ev(K::Press, y, 3), ev(K::Drag, y, 4)});
  EXPECT_FALSE(f.view.drags.hold);
}

TEST(MouseDrags, SidelineEdgeResizesAndStoresOnlyAChangedWidth) {
  Drags f;
  ASSERT_TRUE(on_sideline_border(f.view, 5, 27));
  // The edge is the sideline's last column, so column 30 means a width of 31 and leaves 120 - 31 =
  // 89 columns for the panes.
  f.run({ev(K::Press, 5, 27), ev(K::Drag, 5, 30)});
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], "{\"Resize\":{\"rows\":38,\"cols\":89}}");
  // Going back to column 27 sends a second resize, but the width ends at the 28 it began with, so
  // nothing is stored.
  f.run({ev(K::Drag, 5, 27), ev(K::Release, 5, 27)});
  EXPECT_EQ(f.sent.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(f.prefs()));
  f.run({ev(K::Press, 5, 27), ev(K::Drag, 5, 33), ev(K::Release, 5, 33)});
  EXPECT_EQ(f.view.sideline_width, 34);
  EXPECT_TRUE(std::filesystem::exists(f.prefs()));
}

TEST(MouseDrags, FeedEdgeDragTakesEveryEventUntilItEnds) {
  Drags f;
  f.view.feed_open = true;
  const auto widths = feed_edge_widths(f.view);
  ASSERT_TRUE(widths);
  // The feed sits at the right of the screen, so moving its edge two columns left makes it two
  // wider.
  const uint16_t edge = f.view.cols() - widths->second;
  f.run({ev(K::Press, 5, edge), ev(K::Drag, 5, edge - 2)});
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.view.feed_width, widths->second + 2);
  // The wheel ends the drag and is taken by it: the pane under it gets nothing.
  f.run({ev(K::WheelUp, 5, 60), ev(K::Drag, 5, edge - 4)});
  EXPECT_FALSE(f.view.drags.feed);
  EXPECT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1].rfind("{\"Mouse\":", 0), 0u) << f.sent[1];
}

TEST(MouseDrags, AGestureRestingFiveSecondsIsGivenUp) {
  Drags f;
  EXPECT_FALSE(gesture_deadline(f.view, f.state));
  f.run({ev(K::Press, 5, 73), ev(K::Drag, 5, 74)});
  // `run` leaves the clock alone, so the last movement is at `now`. The limit is inclusive: the
  // drag survives 4999 ms and is gone at exactly 5 s.
  ASSERT_EQ(gesture_deadline(f.view, f.state), f.now + 5s);
  drop_stale_gestures(f.view, f.state, f.now + 4999ms);
  EXPECT_TRUE(f.view.drags.seam);
  drop_stale_gestures(f.view, f.state, f.now + 5s);
  EXPECT_FALSE(f.view.drags.seam);
  EXPECT_FALSE(gesture_deadline(f.view, f.state));
  f.sent.clear();
  // The pointer moving on is no seam drag any more: nothing resizes.
  f.now += 5s;
  f.run({ev(K::Drag, 5, 76), ev(K::Release, 5, 76)});
  // Other messages may be sent here, so only seam resizes are ruled out.
  for (const auto& s : f.sent) EXPECT_EQ(s.find("ResizeSeam"), std::string::npos) << s;
  // A tab held still that long opens its menu; one dragged is just dropped.
  f.run({ev(K::Press, 0, f.tab_col(11))});
  ASSERT_TRUE(f.state.tab_drag);
  drop_stale_gestures(f.view, f.state, f.now + 5s);
  EXPECT_FALSE(f.state.tab_drag);
  EXPECT_TRUE(f.view.overlays.row_menu);
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

TEST(MouseDragsEsc, LoneEscPutsAMovedSeamBackAndEndsTheFirstGestureOnly) {
  Drags f;
  EXPECT_FALSE(end_gesture_on_esc(f.view, f.state, f.io).ended);
  f.run({ev(K::Press, 5, 73), ev(K::Drag, 5, 74), ev(K::Drag, 5, 75)});
  f.sent.clear();
  const auto esc = end_gesture_on_esc(f.view, f.state, f.io);
  EXPECT_TRUE(esc.ended);
  EXPECT_FALSE(esc.error);
  // One message restores the starting width of 45, whatever the number of steps moved.
  EXPECT_EQ(f.sent, std::vector<std::string>{seam(45)});
  EXPECT_FALSE(f.view.drags.seam);
  // A seam that never moved goes back silently; a tab drag is just dropped.
  f.sent.clear();
  f.run({ev(K::Press, 5, 73)});
  EXPECT_TRUE(end_gesture_on_esc(f.view, f.state, f.io).ended);
  f.run({ev(K::Press, 0, f.tab_col(11))});
  EXPECT_TRUE(end_gesture_on_esc(f.view, f.state, f.io).ended);
  EXPECT_FALSE(f.state.tab_drag);
  EXPECT_TRUE(f.sent.empty());
}

TEST(MouseDragsEsc, LoneEscPutsTheSidelineWidthBackUnstored) {
  Drags f;
  // Column 35 makes the sideline 36 wide; the revert to 28 gives the panes 120 - 28 = 92 columns
  // again.
  f.run({ev(K::Press, 5, 27), ev(K::Drag, 5, 35)});
  ASSERT_EQ(f.view.sideline_width, 36);
  f.sent.clear();
  const auto esc = end_gesture_on_esc(f.view, f.state, f.io);
  EXPECT_TRUE(esc.ended);
  EXPECT_EQ(f.view.sideline_width, 28);
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Resize\":{\"rows\":38,\"cols\":92}}"});
  EXPECT_FALSE(std::filesystem::exists(f.prefs()));
  f.run({ev(K::Press, 5, 27), ev(K::Drag, 5, 35)});
  // Set only after the drag, so that the drag's own resize goes through and the revert is the send
  // that fails.
  f.fail_with = "gone";
  EXPECT_EQ(end_gesture_on_esc(f.view, f.state, f.io).error, "sideline revert resize send failed: gone");
}

}  // namespace
}  // namespace jiv::client
