// The placement pickers' keys: cursor moves and number jumps, what each commit
// sends, and the notices and bells of vanished targets.

#include "mux/input/picker_keys.h"

#include <gtest/gtest.h>

#include "mux/input/modal_keys.h"
#include "mux/input/testing/place_fixture.h"
#include "mux/view/pickers.h"
#include "mux/view/view_modals.h"

namespace jiv::client::overlay_keys::picker_key_cases {
namespace {

using client::testing::alpha;
using client::testing::beta;
using client::testing::PlaceFixture;
using client::testing::place_layout;
using Strings = std::vector<std::string>;

// The AttachAgent text of beta with these placement fields (the rest at their defaults).
std::string attach(std::string id, std::string target, std::string split, bool here, std::string portal,
                   bool portal_new) {
  // The text is matched byte for byte, so the order of the fields matters. target, split and
  // portal are pasted in as raw JSON and must bring their own quotes or be null.
  return R"({"Command":{"AttachAgent":{"id":")" + id + R"(","placement":{"target":)" + target + R"(,"split":)" +
         split + R"(,"here":)" + (here ? "true" : "false") +
         R"(,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":)" + portal +
         R"(,"portal_new":)" + (portal_new ? "true" : "false") + R"(,"from":null}}}})";
}
const std::string kRoute = R"("CurrentRoute")";
std::string squad(uint64_t id) { return R"({"SquadId":)" + std::to_string(id) + "}"; }

// Three workspaces for the move pick: 1 "w", 2 "ops" and 3 "bare" (no panes).
void three_workspaces(PlaceFixture& f) {
  // The stock layout supplies the first two workspaces. The third gets one tab with an empty pane
  // list, so it exists but has nothing to anchor a pane to.
  auto l = place_layout();
  proto::SquadMeta bare;
  bare.id = 3;
  bare.name = "bare";
  bare.tabs = {proto::TabMeta{30, "t", false, {}}};
  l.workspaces.push_back(bare);
  f.set_layout(std::move(l));
}

TEST(MovePickKeys, CursorNumbersAndChoice) {
  PlaceFixture f;
  three_workspaces(f);
  open_move_pick(f.view, MovePick::What::Tab, 11, {1, 2, 3});
  // Three steps from row 0 with only three rows: the first two reach index 2 and the arrow is
  // clamped there.
  move_pick_keys(f.view, f.io, "jj\x1b[B");
  EXPECT_EQ(f.view.overlays.move_pick->selected, 2u) << "the arrow comes as j and stops at the last";
  move_pick_keys(f.view, f.io, "j");
  EXPECT_EQ(f.view.overlays.move_pick->selected, 2u);
  // One past the last candidate. It rings and leaves the picker open.
  move_pick_keys(f.view, f.io, "4");
  EXPECT_EQ(f.bells, 1);
  ASSERT_TRUE(f.view.overlays.move_pick);
  // A valid number commits at once, without Enter and regardless of the cursor, which still stands
  // on the third row.
  move_pick_keys(f.view, f.io, "2");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"MoveTab":{"tab":11,"squad":2}}})"});
  EXPECT_FALSE(f.view.overlays.move_pick);
}

TEST(MovePickKeys, PanesAnchorInTheTargetWorkspace) {
  struct Case {
    std::vector<uint64_t> candidates;
    std::string keys;
    Strings sent;
    std::string notice;
    int bells;
  };
  // The cases run through each way to choose: Enter, space and a number. A workspace without panes
  // gives a notice, while an unknown workspace or an empty list gives only a bell.
  const std::vector<Case> cases = {
      {{2}, "\r", {R"({"Command":{"MovePane":{"mover":2,"target":77,"dir":"Right"}}})"}, "", 0},
      // The target's active tab has no pane: the first tab that has one.
      {{1}, " ", {R"({"Command":{"MovePane":{"mover":2,"target":1,"dir":"Right"}}})"}, "", 0},
      {{3}, "1", {}, "no pane in that workspace to anchor against", 0},
      {{8}, "\r", {}, "", 1},  // the workspace went away
      {{}, "\r", {}, "", 1},
  };
  for (const auto& c : cases) {
    PlaceFixture f;
    three_workspaces(f);
    auto l = f.view.layout();
    // Puts workspace 1 on an empty tab, so the case that moves there has to fall back to its first
    // tab with a pane, whose first pane is 1.
    l.workspaces[0].active_tab = 2;  // tab 12, empty
    f.set_layout(l);
    open_move_pick(f.view, MovePick::What::Pane, 2, c.candidates);
    move_pick_keys(f.view, f.io, c.keys);
    EXPECT_EQ(f.sent, c.sent) << c.keys;
    EXPECT_EQ(f.notice(), c.notice);
    EXPECT_EQ(f.bells, c.bells);
    EXPECT_FALSE(f.view.overlays.move_pick) << "a choice always closes it";
  }
  PlaceFixture f;
  open_move_pick(f.view, MovePick::What::Tab, 11, {2});
  // q closes the picker and ends the read, so the 2 behind it chooses nothing.
  move_pick_keys(f.view, f.io, "q2");
  EXPECT_FALSE(f.view.overlays.move_pick);
  EXPECT_TRUE(f.sent.empty());
}

TEST(AttachPlaceKeys, CommitsByKey) {
  struct Case {
    std::string keys;
    Strings sent;
    std::string notice;
  };
  // A number only moves the cursor here, so "2" needs a commit key after it. The shifted down
  // arrow is folded to J and commits with a split, and a typed H works like the shifted left
  // arrow. Space and "." leave the target at its default because no workspace is involved. In the
  // last two cases the Enter is dropped with the rest of the read.
  const std::vector<Case> cases = {
      {"\r", {attach("att-b", squad(1), "null", false, "null", false)}, ""},
      {"jt", {attach("att-b", squad(2), "null", false, "null", false)}, ""},
      {"2\x1b[1;2B", {attach("att-b", squad(2), R"("Down")", false, "null", false)}, ""},
      {"H", {attach("att-b", squad(1), R"("Left")", false, "null", false)}, ""},
      {".", {attach("att-b", kRoute, "null", true, "null", false)}, ""},
      {" ", {attach("att-b", kRoute, "null", true, "null", false)}, ""},
      {"9\r", {}, "no workspace at that number"},
      {"q\r", {}, ""},
  };
  for (const auto& c : cases) {
    PlaceFixture f;
    open_attach_place(f.view, "att-b", false, 0, {1, 2});
    attach_place_keys(f.view, f.io, c.keys);
    EXPECT_EQ(f.sent, c.sent) << c.keys;
    EXPECT_EQ(f.notice(), c.notice) << c.keys;
  }
  // "9" rings and drops the rest of the read, leaving the picker.
  PlaceFixture f;
  open_attach_place(f.view, "att-b", false, 0, {1, 2});
  attach_place_keys(f.view, f.io, "9\r");
  EXPECT_EQ(f.bells, 1);
  EXPECT_TRUE(f.view.overlays.attach_place);
}

TEST(AttachPlaceKeys, VanishedAgentOrWorkspace) {
  PlaceFixture f;
  open_attach_place(f.view, "att-b", false, 0, {1, 2});
  auto paned = beta();
  // Having a pane is what rules an agent out here; its attach id is unchanged.
  paned.pane_id = 9;
  f.set_agents({alpha(), paned});
  attach_place_keys(f.view, f.io, "\r");
  EXPECT_EQ(f.notice(), "agent is no longer attachable");
  EXPECT_FALSE(f.view.overlays.attach_place);
  PlaceFixture g;
  // 8 is no workspace of the layout. The number key checks only the position in the list, so "2"
  // still selects it, and the commit is what finds it gone.
  open_attach_place(g.view, "att-b", false, 0, {1, 8});
  attach_place_keys(g.view, g.io, "2t");
  EXPECT_EQ(g.notice(), "workspace is no longer available");
  EXPECT_TRUE(g.sent.empty());
  // With no candidates only a commit here goes.
  PlaceFixture h;
  // With an empty list selected is already past the end, which gives the same notice as a vanished
  // workspace. The picker closes on it and has to be opened again for the second key.
  open_attach_place(h.view, "att-b", false, 0, {});
  attach_place_keys(h.view, h.io, "t");
  EXPECT_EQ(h.notice(), "workspace is no longer available");
  open_attach_place(h.view, "att-b", false, 0, {});
  attach_place_keys(h.view, h.io, ".");
  EXPECT_EQ(h.sent, Strings{attach("att-b", kRoute, "null", true, "null", false)});
}

// Two portal rows: alpha in seat 1, gamma in seat 4.
void two_portals(PlaceFixture& f) {
  auto a = alpha();
  a.portal = 1;
  auto g = alpha();
  g.name = "gamma";
  g.pane_id = 5;
  g.attach_id = "att-g";
  g.portal = 4;
  // gamma is listed before alpha on purpose: the cases below expect seat 1 on the first row and
  // seat 4 on the second, so the picker's order does not follow this list.
  f.set_agents({g, a, beta()});
}

TEST(PortalPickKeys, CommitsByRowAndKey) {
  struct Case {
    std::string keys;
    Strings sent;
    std::string notice;
    bool open_after;
  };
  // Row 0 is seat 1, row 1 is seat 4 and row 2 is the + row, so "3" and "jj" land on the same
  // place. A split from the + row names the active workspace as its target, while a plain commit
  // there leaves the default. A split on a portal row is refused with the picker kept, and in the
  // last case that refusal also swallows the k and Enter behind it.
  const std::vector<Case> cases = {
      {"3t", {attach("att-b", kRoute, "null", false, "null", true)}, "", false},
      {"jj\r", {attach("att-b", kRoute, "null", false, "null", true)}, "", false},
      {"3\x1b[1;2D", {attach("att-b", squad(1), R"("Left")", false, "null", true)}, "", false},
      {"\r", {attach("att-b", kRoute, "null", false, "1", false)}, "", false},
      {"2\r", {attach("att-b", kRoute, "null", false, "4", false)}, "", false},
      {"H", {}, "a split or t opens a new portal: move to the + row", true},
      {"4", {}, "no portal at that number", true},
      {"\x1b[1;2Ck\r", {}, "a split or t opens a new portal: move to the + row", true},
  };
  for (const auto& c : cases) {
    PlaceFixture f;
    two_portals(f);
    open_portal_pick(f.view, "att-b");
    portal_pick_keys(f.view, f.io, c.keys);
    EXPECT_EQ(f.sent, c.sent) << c.keys;
    EXPECT_EQ(f.notice(), c.notice) << c.keys;
    EXPECT_EQ(f.view.overlays.portal_pick.has_value(), c.open_after) << c.keys;
  }
}

TEST(PortalPickKeys, GoneAgentAndGonePortal) {
  PlaceFixture f;
  two_portals(f);
  open_portal_pick(f.view, "att-b");
  auto gone = beta();
  // Exited but still listed, so it is the state and not a missing row that turns the commit down.
  gone.exited = true;
  f.set_agents({gone});
  portal_pick_keys(f.view, f.io, "t");
  EXPECT_EQ(f.notice(), "agent is no longer attachable");
  // A paneless row without an attach id is found by its name.
  PlaceFixture g;
  auto bare = beta();
  bare.attach_id.reset();
  two_portals(g);
  // Replaces the portal rows as well, so the + row is the only one left and the cursor starts on
  // it.
  g.set_agents({bare});
  open_portal_pick(g.view, "beta");
  portal_pick_keys(g.view, g.io, "t");
  EXPECT_EQ(g.sent, Strings{attach("beta", kRoute, "null", false, "null", true)});
  // The selection past the + row after the portals went away.
  PlaceFixture h;
  two_portals(h);
  open_portal_pick(h.view, "att-b");
  // Selects the + row at index 2 in a read of its own, so the layout can change before the commit.
  portal_pick_keys(h.view, h.io, "3");
  h.set_agents({beta()});
  // With no portals left the + row is index 0. The cursor still says 2, and the commit is refused
  // rather than moved to a row the user did not pick.
  portal_pick_keys(h.view, h.io, "\r");
  EXPECT_EQ(h.notice(), "portal is no longer available");
  EXPECT_TRUE(h.sent.empty());
}

}  // namespace
}  // namespace jiv::client::overlay_keys::picker_key_cases
