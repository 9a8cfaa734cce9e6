/*
 * Runs the hit tests and the drag steps on a test screen of 120 columns with a 28-column sideline,
 * and compares the returned values, drag records, commands and notices. Pane rectangles are given
 * in area cells but positions in screen cells, so area cell (r, c) is tested as (r + 1, c + 28).
 * Instants are passed in, so holds are tested without waiting. The sideline tests also read the
 * preferences file to see what was stored and when.
 */
#include "mux/view/drop_zones.h"

#include <gtest/gtest.h>

#include "mux/settings/view_store.h"
#include "mux/view/menu.h"
#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client::drop_zone_tests {
namespace {

using namespace std::chrono_literals;
using proto::Command;
using proto::CommandVariant;
using proto::Dir;
using proto::Rect;
using proto::Value;

// An arbitrary origin: the code under test uses differences between instants, so the tests add
// offsets to this one.
const DragInstant t0{};

using chrome_screen::screen_prefs;
using chrome_screen::squad_agent;

// The row tests count on this layout: the section header on screen row 1 and its agents from row
// 2, one row each.
View prepared(View v) {
  v.card_layout = false;
  v.section_views[{view_store::SectionKey::Kind::Squad, "demo"}] = SectionView::Expanded;
  return v;
}

// `panes` in the test screen's 38 × 92 area.
View screen(std::vector<PaneRect> panes) { return prepared(chrome_screen::two_pane_screen({}, 40, std::move(panes))); }

// Pane 1 at x 0 and pane 2 at x 46, divided at area column 45 (screen 73).
View two_panes(std::vector<proto::AgentRow> agents = {}) { return prepared(chrome_screen::two_pane_screen(std::move(agents))); }

// The two optionals give the cases a row drag tells apart: an agent with a pane, one with just an
// attach id, and one with neither.
proto::AgentRow agent(std::string name, std::optional<uint64_t> pane, std::optional<std::string> attach = {}) {
  return squad_agent(std::move(name), pane, std::move(attach));
}

// The position is an area column, so it is 28 less than the screen column of the move that caused
// it.
Command seam_to(uint64_t pos) {
  return Command{CommandVariant::ResizeSeam, {Value(uint64_t{1}), Value(uint64_t{2}), Value(pos)}};
}

TEST(Seams, SideBySideStackedAndCrossing) {
  View side = two_panes();
  EXPECT_EQ(seam_at(side, 5, 73), (Seam{1, 2, false}));
  EXPECT_EQ(seam_at(side, 5, 72), std::nullopt);  // inside pane 1
  EXPECT_EQ(seam_at(side, 0, 73), std::nullopt);  // the tab bar row
  // Four panes around one crossing at area (19, 45).
  View four = screen({PaneRect{1, {0, 0, 19, 45}}, PaneRect{2, {46, 0, 19, 46}}, PaneRect{3, {0, 20, 18, 45}},
                      PaneRect{4, {46, 20, 18, 46}}});
  // Area cell (19, 45) has divider cells on all four sides, so neither pair of neighbours is
  // complete.
  EXPECT_EQ(seam_at(four, 20, 73), std::nullopt);                 // the crossing
  // Area cell (19, 12): pane 1 ends at row 18 above it and pane 3 begins at row 20 below it.
  EXPECT_EQ(seam_at(four, 20, 40), (Seam{1, 3, true}));            // the stacked divider
  EXPECT_EQ(seam_at(four, 25, 73), (Seam{3, 4, false}));           // the lower side-by-side divider
}

TEST(Seams, DragSendsOneResizePerNewCell) {
  View v = two_panes();
  begin_seam_drag(v, Seam{1, 2, false}, t0);
  ASSERT_TRUE(v.drags.seam);
  EXPECT_EQ(v.drags.seam->start, 45);
  std::vector<Command> sent;
  // Screen columns 74, 75 and 76 are area columns 46, 47 and 48. The repeated columns produce no
  // command, so five moves send three.
  for (uint16_t col : {74, 74, 75, 75, 76})
    if (auto c = seam_drag_to(v, 5, col, t0 + 1ms)) sent.push_back(*c);
  EXPECT_EQ(sent, (std::vector<Command>{seam_to(46), seam_to(47), seam_to(48)}));
  EXPECT_EQ(seam_drag_to(v, 0, 80, t0), std::nullopt);   // the tab bar row
  EXPECT_EQ(seam_drag_to(v, 5, 10, t0), std::nullopt);   // over the sideline
  View none = two_panes();
  EXPECT_EQ(seam_drag_to(none, 5, 80, t0), std::nullopt);  // no drag in progress
  begin_seam_drag(none, Seam{9, 2, false}, t0);          // a pane that is gone starts nothing
  EXPECT_FALSE(none.drags.seam);
}

TEST(Grips, CentredOnTheTopBorder) {
  View v = two_panes();
  // Pane 1 is 45 wide: its grip starts at 28 + (45 − 3) / 2 = 49 on screen row 1.
  EXPECT_EQ(grip_at(v, 1, 49), 1u);
  // The grip covers columns 49 to 51, so 51 is its last cell and 52 the first one past it.
  EXPECT_EQ(grip_at(v, 1, 51), 1u);
  EXPECT_EQ(grip_at(v, 1, 52), std::nullopt);
  EXPECT_EQ(grip_at(v, 2, 50), std::nullopt);
  View one = screen({PaneRect{1, {0, 0, 38, 92}}});
  // Column 72 is where the grip of a 92-column pane would begin, so the miss comes from the pane
  // being alone, not from the position.
  EXPECT_EQ(grip_at(one, 1, 28 + 44), std::nullopt);
  // Pane 1 has 4 columns, one fewer than a grip needs. Two panes are used so that the lone-pane
  // rule does not apply.
  View thin = screen({PaneRect{1, {0, 0, 38, 4}}, PaneRect{2, {5, 0, 38, 87}}});
  EXPECT_EQ(grip_at(thin, 1, 28), std::nullopt);
}

TEST(Borders, RingOfBorderedPanesOnly) {
  View v = screen({PaneRect{1, {0, 0, 38, 45}}, PaneRect{2, {46, 0, 3, 46}}});
  EXPECT_EQ(border_pane_at(v, 1, 28), 1u);   // top-left corner
  // Pane 1's last column is area column 44, which is screen column 72; its last row, 37, is screen
  // row 38.
  EXPECT_EQ(border_pane_at(v, 10, 72), 1u);  // right column
  EXPECT_EQ(border_pane_at(v, 38, 40), 1u);  // bottom row
  EXPECT_EQ(border_pane_at(v, 10, 40), std::nullopt);
  EXPECT_EQ(border_pane_at(v, 1, 80), std::nullopt);  // pane 2 is 3 rows: no border
  EXPECT_EQ(border_pane_at(v, 10, 20), std::nullopt);  // sideline
}

TEST(DropZones, EdgesAndProportions) {
  struct Case {
    const char* what;
    std::vector<PaneRect> panes;
    uint16_t row, col;
    std::optional<DropTarget> want;
  };
  // The rectangle is x, y, rows, columns. This pane and the next stand clear of the area's edges,
  // so their corners are decided by proportion and not by the outer-edge rule.
  const std::vector<PaneRect> wide = {PaneRect{5, {10, 5, 20, 80}}};
  // At the top-left cell 30 * 19 = 570 is less than 20 * 29 = 580, so the same corner that gives
  // Left in the wide pane gives Up here.
  const std::vector<PaneRect> tall = {PaneRect{5, {10, 5, 30, 20}}};
  // This pane fills the area, so its edges are the area's edges and the outer-edge rule decides.
  const std::vector<PaneRect> full = {PaneRect{1, {0, 0, 38, 92}}};
  // With equal sides each corner is an exact tie, which shows that ties go to Left or Right in all
  // four quadrants.
  const std::vector<PaneRect> square = {PaneRect{5, {10, 5, 10, 10}}};
  const std::vector<Case> cases = {
      {"wide pane, top-left corner", wide, 6, 38, DropTarget{5, Dir::Left}},
      {"tall pane, top-left corner", tall, 6, 38, DropTarget{5, Dir::Up}},
      {"wide pane, bottom-right corner", wide, 25, 117, DropTarget{5, Dir::Right}},
      {"wide pane, low middle", wide, 24, 78, DropTarget{5, Dir::Down}},
      {"square pane, top-left tie falls to left", square, 6, 38, DropTarget{5, Dir::Left}},
      {"square pane, bottom-right tie falls to right", square, 15, 47, DropTarget{5, Dir::Right}},
      {"square pane, bottom-left tie falls to left", square, 15, 38, DropTarget{5, Dir::Left}},
      {"square pane, top-right tie falls to right", square, 6, 47, DropTarget{5, Dir::Right}},
      {"area's first column", full, 20, 28, DropTarget{1, Dir::Left}},
      {"area's last column", full, 20, 119, DropTarget{1, Dir::Right}},
      {"area's first row", full, 1, 60, DropTarget{1, Dir::Up}},
      {"area's last row", full, 38, 60, DropTarget{1, Dir::Down}},
      {"first column wins over first row", full, 1, 28, DropTarget{1, Dir::Left}},
      {"outside every pane", wide, 3, 60, std::nullopt},
      {"tab bar", full, 0, 60, std::nullopt},
      {"sideline", full, 20, 10, std::nullopt},
      {"below the area", full, 39, 60, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_zone_at(screen(c.panes), c.row, c.col), c.want) << c.what;
  EXPECT_EQ(drop_zone_at(two_panes(), 5, 73), (DropTarget{1, Dir::Right}));  // on the seam
}

TEST(PaneDrag, TargetsAndTheTabBar) {
  View v = two_panes();
  EXPECT_FALSE(pane_drag_to(v, 5, 100, t0));  // no drag
  // pane_drag_to needs an existing record, so the test creates one, as the grip press would.
  v.drags.pane = PaneDrag{t0, std::nullopt, 1, false};
  EXPECT_TRUE(pane_drag_to(v, 0, 60, t0 + 1ms));
  EXPECT_TRUE(v.drags.pane->over_bar);
  // Moving along the tab bar changes neither the flag nor the target, so there is nothing to
  // report.
  EXPECT_FALSE(pane_drag_to(v, 0, 70, t0 + 2ms));
  EXPECT_TRUE(pane_drag_to(v, 20, 100, t0 + 3ms));
  EXPECT_FALSE(v.drags.pane->over_bar);
  ASSERT_TRUE(v.drags.pane->target);
  EXPECT_EQ(v.drags.pane->target->pane, 2u);
  EXPECT_EQ(v.drags.pane->last_move, t0 + 3ms);
  // True because the target over pane 2 has been cleared. The next move finds no target before or
  // after, hence false.
  EXPECT_TRUE(pane_drag_to(v, 20, 50, t0));  // its own pane
  EXPECT_FALSE(v.drags.pane->target);
  EXPECT_FALSE(pane_drag_to(v, 5, 73, t0));  // the seam next to itself
  EXPECT_FALSE(v.drags.pane->target);
}

TEST(RowDrag, MovesAPaneOrAttachesAnAgent) {
  View v = two_panes({agent("a", 1), agent("b", std::nullopt, "att-b"), agent("c", std::nullopt)});
  // Rows: 1 header, 2 a, 3 b, 4 c.
  EXPECT_EQ(row_drag_source_at(v, 2, 3), (RowSource{RowSource::Kind::Pane, 1, {}}));
  EXPECT_EQ(row_drag_source_at(v, 3, 3), (RowSource{RowSource::Kind::Attach, 0, "att-b"}));
  EXPECT_EQ(row_drag_source_at(v, 4, 3), std::nullopt);  // neither pane nor attach id
  EXPECT_EQ(row_drag_source_at(v, 1, 3), std::nullopt);  // a header

  begin_row_drag(v, *row_drag_source_at(v, 2, 3), t0);
  EXPECT_FALSE(row_drag_to(v, 20, 50, t0));  // over its own pane: no target, unchanged
  EXPECT_FALSE(row_drag_to(v, 5, 73, t0));   // the seam beside its pane
  // Area column 87 is 41 columns into pane 2, close to its right edge, and row 19 is near the
  // middle, so the zone is Right.
  EXPECT_TRUE(row_drag_to(v, 20, 115, t0));
  EXPECT_EQ(commit_row_drag(v), (Command{CommandVariant::MovePane,
                                         {Value(uint64_t{1}), Value(uint64_t{2}), Value(Dir::Right)}}));
  EXPECT_FALSE(v.drags.row);

  begin_row_drag(v, *row_drag_source_at(v, 3, 3), t0);
  // Pane 1 is a valid target here, though it was refused above: a paneless agent has no pane of
  // its own to exclude.
  EXPECT_TRUE(row_drag_to(v, 20, 50, t0));
  proto::PanePlacement beside;
  // The zone is read from the record now, because the commit below clears it.
  beside.split = v.drags.row->target->zone;
  beside.at = 1;
  EXPECT_EQ(commit_row_drag(v), (Command{CommandVariant::AttachAgent,
                                         {Value(std::string("att-b")), Value(proto::Record(beside))}}));
  EXPECT_EQ(commit_row_drag(v), std::nullopt);  // nothing left to commit

  begin_row_drag(v, RowSource{RowSource::Kind::Pane, 1, {}}, t0);
  // A commit without a target sends nothing but still ends the drag.
  EXPECT_EQ(commit_row_drag(v), std::nullopt);  // dropped over nothing
  begin_row_drag(v, RowSource{RowSource::Kind::Pane, 1, {}}, t0);
  EXPECT_TRUE(cancel_row_drag(v));
  EXPECT_FALSE(cancel_row_drag(v));
}

// A builder that words every menu the same, counting its calls.
struct Menus {
  int built = 0;
  RowMenu one(MenuTarget target, popup::PopupAnchor::At at) {
    ++built;
    return RowMenu{std::move(target), popup::Popup({popup::Item{true, "→", "Focus", ""}}, popup::PopupAnchor{at}),
                   {MenuAction{MenuKind::Focus}}};
  }
  MenuBuilders builders() {
    MenuBuilders b;
    // The builders capture this, so the Menus object must outlive any use of them.
    b.agent = [this](const proto::AgentRow& a, popup::PopupAnchor::At at, bool) {
      return one(MenuTarget{MenuTarget::Agent{AgentIdent{a.pane_id, a.name, a.attach_id}}}, at);
    };
    b.section = [this](const view_store::SectionKey& key, const std::string& title, std::optional<uint64_t> ws, size_t,
                       popup::PopupAnchor::At at) { return one(MenuTarget{MenuTarget::Section{ws, key, title}}, at); };
    return b;
  }
};

TEST(PressHold, OpensTheMenuAfterHalfASecond) {
  View v = two_panes({agent("a", 1), agent("b", 2)});
  Menus m;
  auto held = press_hold_row_at(v, 2, 3);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->second, "agent:a");
  EXPECT_EQ(press_hold_row_at(v, 0, 25), std::nullopt);  // the density corner
  v.drags.hold = PressHold{held->first, held->second, t0};
  EXPECT_FALSE(open_drag_menu(v, t0 + 499ms, m.builders()));
  // The prompt counts as open because the optional is set, whatever text it holds.
  v.overlays.create_input = "";  // a prompt holds the input: the hold waits
  EXPECT_FALSE(open_drag_menu(v, t0 + 600ms, m.builders()));
  EXPECT_TRUE(v.drags.hold);
  v.overlays.create_input.reset();
  EXPECT_TRUE(v.drags.hold);
  // Exactly the delay is enough: 499 ms was refused above and 500 ms opens the menu.
  EXPECT_TRUE(open_drag_menu(v, t0 + 500ms, m.builders()));
  // One build in all: the refused calls returned before reaching a builder.
  EXPECT_EQ(m.built, 1);
  EXPECT_TRUE(v.overlays.row_menu);
  EXPECT_FALSE(v.drags.hold);
}

TEST(PressHold, RowsThatMovedGiveANotice) {
  View v = two_panes({agent("a", 1), agent("b", 2)});
  Menus m;
  // Index 0 is the header and index 1 is a, so the recorded identity no longer matches what index
  // 2 shows.
  v.drags.hold = PressHold{2, "agent:a", t0};  // row 2 now shows b
  EXPECT_FALSE(open_drag_menu(v, t0 + 600ms, m.builders()));
  EXPECT_EQ(v.notice(), "the held row moved");
  EXPECT_EQ(m.built, 0);
  // The failed hold is used up, so later calls do not repeat the notice.
  EXPECT_FALSE(v.drags.hold);
}

TEST(PressHold, HeldRowDragOpensItsMenuUnlessItMoved) {
  View v = two_panes({agent("a", 1)});
  Menus m;
  begin_row_drag(v, RowSource{RowSource::Kind::Pane, 1, {}}, t0);
  // A drag that has moved opens no menu however long it lasts, and its record is kept so that it
  // can still be dropped.
  v.drags.row->moved = true;
  EXPECT_FALSE(open_drag_menu(v, t0 + 1s, m.builders()));
  EXPECT_TRUE(v.drags.row);
  v.drags.row->moved = false;
  EXPECT_TRUE(open_drag_menu(v, t0 + 1s, m.builders()));
  EXPECT_FALSE(v.drags.row);
  EXPECT_EQ(m.built, 1);
  // A paneless agent's row is found again by its attach id.
  View paneless = two_panes({agent("b", std::nullopt, "att-b")});
  begin_row_drag(paneless, RowSource{RowSource::Kind::Attach, 0, "att-b"}, t0);
  EXPECT_TRUE(open_drag_menu(paneless, t0 + 500ms, m.builders()));
  EXPECT_EQ(m.built, 2);
  // A dragged pane whose row is gone gives the notice.
  View gone = two_panes();
  // No row shows pane 9, so the lookup by source fails and no builder is needed.
  begin_row_drag(gone, RowSource{RowSource::Kind::Pane, 9, {}}, t0);
  EXPECT_FALSE(open_drag_menu(gone, t0 + 1s, m.builders()));
  EXPECT_EQ(gone.notice(), "no menu on the held row");
}

TEST(SidelineEdge, NarrowingTheTableFallsBackToRegular) {
  View v = two_panes();
  v.density = Density::Extended;
  v.sideline_width = 60;
  EXPECT_TRUE(on_sideline_border(v, 5, v.panel_w() - 1));
  EXPECT_FALSE(on_sideline_border(v, 0, v.panel_w() - 1));
  v.drags.sideline = SidelineEdgeDrag{t0, 60};
  // Column 50 makes the sideline 51 wide, still enough for the extended table. Column 30 below
  // makes it 31, under the limit of 40.
  EXPECT_TRUE(drag_sideline_to(v, 50, t0 + 1ms));
  EXPECT_EQ(v.sideline_width, 51);
  EXPECT_EQ(v.density, Density::Extended);
  EXPECT_TRUE(drag_sideline_to(v, 30, t0 + 2ms));
  EXPECT_EQ(v.density, Density::Regular);
  // The new density is stored during the drag, as soon as the fallback happens, while the width
  // waits for the end of the drag.
  EXPECT_EQ(view_store::density(view_store::read_raw(screen_prefs())), Density::Regular);
  EXPECT_FALSE(drag_sideline_to(v, 30, t0 + 3ms));  // the same width
  EXPECT_TRUE(drag_sideline_to(v, 2, t0));          // clamped to 8
  EXPECT_EQ(v.sideline_width, 8);
  EXPECT_TRUE(drag_sideline_to(v, 110, t0));         // clamped to min(72, 80)
  EXPECT_EQ(v.sideline_width, 72);
  // The drag started at 60 and ends at 72, so the width is stored.
  end_sideline_drag(v, 5, 10);
  EXPECT_EQ(view_store::width(view_store::read_raw(screen_prefs())), 72);
}

TEST(SidelineEdge, EndingAtTheStartWidthWritesNothing) {
  View v = two_panes();
  v.drags.sideline = SidelineEdgeDrag{t0, 28};
  EXPECT_TRUE(drag_sideline_to(v, 40, t0));
  // Column 27 brings the width back from 41 to the starting 28. The end compares just these two
  // widths, so the preferences file is not even created.
  EXPECT_TRUE(drag_sideline_to(v, 27, t0));
  end_sideline_drag(v, 5, 10);
  EXPECT_FALSE(v.drags.sideline);
  EXPECT_FALSE(std::filesystem::exists(screen_prefs()));
}

TEST(FeedEdge, StartsOnlyOnTheFeedsLeftEdge) {
  View v = two_panes();
  EXPECT_FALSE(begin_border_drag(v, 5, 80, t0));  // the feed is closed
  v.feed_open = true;
  // 120 columns with a 28-column sideline: at most min(72, 120 − 68) = 52; the stored 40 fits.
  EXPECT_EQ(feed_edge_widths(v), std::make_pair(uint16_t{52}, uint16_t{40}));
  EXPECT_FALSE(begin_border_drag(v, 0, 80, t0));
  // The edge is at 120 - 40 = column 80, so a press one column inside the feed does not start the
  // drag.
  EXPECT_FALSE(begin_border_drag(v, 5, 81, t0));
  EXPECT_TRUE(begin_border_drag(v, 5, 80, t0));
  EXPECT_TRUE(v.drags.feed);
}

}  // namespace
}  // namespace jiv::client::drop_zone_tests
