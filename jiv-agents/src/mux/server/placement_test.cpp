/*
 * Builds a small fixed layout in a real Core, drives the placement calls directly and checks the
 * tree they leave behind. Pane numbers such as 100 are handed in rather than spawned. Expected ids
 * follow from the order in which Session creates things, so three tabs and two workspaces make the
 * next ones tab 4 and workspace 3. The table test builds a new Session for each case, which keeps
 * one placement from affecting the next; the other tests carry one Session through their steps.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using proto::PanePlacement;
using proto::PaneTarget;
using proto::PlacementFallback;
using proto::TabSel;

// Workspace 1 (/r): tab 1 holds panes 1-3 (focus 3), tab 2 holds pane 4;
// workspace 2 (/s): tab 3 holds pane 5. One client of `rows`x`cols` views tab 1.
struct Session {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  // The order sets the ids the cases expect. Each Down split moves the focus, which leaves pane 3
  // focused in tab 1, and the call without a split opens tab 2. The client attaches last, so a
  // small rows value bears on the placement under test and not on building the layout.
  explicit Session(uint16_t rows = 40, uint16_t cols = 100) {
    core.add_workspace("/r", 1);
    EXPECT_TRUE(core.place_spawned_pane(1, "", 2, tree::Dir::Down));
    EXPECT_TRUE(core.place_spawned_pane(1, "", 3, tree::Dir::Down));
    EXPECT_TRUE(core.place_spawned_pane(1, "", 4, std::nullopt));
    core.add_workspace("/s", 5);
    core.handle_msg(msg::Attach{"/r", "/r", std::make_shared<Outbox>(), 1, rows, cols});
  }
  const squad::Squad& squad(uint64_t id) const { return *core.workspaces().squad(id); }
};

PanePlacement placement() {
  PanePlacement p;
  p.target = PaneTarget{PaneTarget::CurrentRoute{}};
  return p;
}

// Each row sets its fields on a plain placement and names the exact outcome. Rows that give 6 by
// 100 shrink the client's screen so that one more Down split of tab 1 falls below the size floor;
// the 40 by 100 default leaves room.
TEST(Placement, EachRuleEndsInItsPlaceOrItsRefusal) {
  struct Case {
    const char* name;
    std::function<void(PanePlacement&)> set;
    std::optional<uint64_t> route = 1;
    std::variant<PlacedPane, PlacementRefusal> want;
    uint16_t rows = 40, cols = 100;
  };
  auto tab = [](TabSel::Kind k, uint64_t n = 0) { return TabSel{k, n, ""}; };
  const std::string cap_tail = " panes and the cap is 3. Use --workspace <name> to place this worker elsewhere";
  const std::vector<Case> cases = {
      {"nothing set appends a tab", [](auto&) {}, 1, PlacedPane{1, 4, false}},
      {"a split of the active tab", [](auto& p) { p.split = proto::Dir::Right; }, 1, PlacedPane{1, 1, false}},
      {"a split too small opens a tab", [](auto& p) { p.split = proto::Dir::Down; }, 1, PlacedPane{1, 4, true}, 6,
       100},
      {"exact too small", [](auto& p) { p.at = 1; p.fallback = PlacementFallback::Refuse; p.split = proto::Dir::Down; },
       1, PlacementRefusal{4, "exact placement cannot fit: a resulting pane would be below the minimum size"}, 6, 100},
      {"exact with a new tab", [&](auto& p) { p.at = 1; p.fallback = PlacementFallback::Refuse; p.tab = tab(TabSel::Kind::New); },
       1, PlacementRefusal{4, "exact placement cannot combine --at with a new-tab selector"}},
      {"exact at a gone anchor", [](auto& p) { p.at = 77; p.fallback = PlacementFallback::Refuse; }, 1,
       PlacementRefusal{4, "anchor pane 77 no longer exists"}},
      {"exact in another workspace",
       [](auto& p) { p.at = 5; p.fallback = PlacementFallback::Refuse; p.target = PaneTarget{PaneTarget::SquadId{1}}; },
       1, PlacementRefusal{4, "anchor pane 5 is not in the requested workspace"}},
      {"exact at the cap", [](auto& p) { p.at = 1; p.fallback = PlacementFallback::Refuse; p.max_panes = 3; }, 1,
       PlacementRefusal{4, "exact placement refused: target tab has 3" + cap_tail}},
      {"a new tab ignores the anchor", [&](auto& p) { p.at = 5; p.tab = tab(TabSel::Kind::New); }, 1,
       PlacedPane{1, 4, false}},
      {"an anchor outside the target tab", [](auto& p) { p.at = 4; }, 1,
       PlacementRefusal{4, "anchor pane 4 is not in the target tab"}},
      {"the cap", [&](auto& p) { p.tab = tab(TabSel::Kind::Active); p.max_panes = 3; }, 1,
       PlacementRefusal{4, "placement refused: target tab has 3" + cap_tail}},
      {"a tab that does not resolve", [&](auto& p) { p.tab = tab(TabSel::Kind::Index, 9); }, 1,
       PlacementRefusal{4, "no tab at ordinal 9"}},
      {"a tab without a route", [&](auto& p) { p.tab = tab(TabSel::Kind::Active); }, std::nullopt,
       PlacementRefusal{4, "a --tab/--at placement needs a resolved workspace"}},
      {"a vanished route", [](auto&) {}, 9, PlacementRefusal{3, "selected workspace vanished"}},
      {"a split too small with refuse",
       [&](auto& p) { p.tab = tab(TabSel::Kind::Id, 1); p.fallback = PlacementFallback::Refuse; }, 1,
       PlacementRefusal{4, "placement cannot fit: a resulting pane would be below the minimum size"}, 6, 100},
      {"a split too small with a new tab", [&](auto& p) { p.tab = tab(TabSel::Kind::Id, 1); }, 1,
       PlacedPane{1, 4, true}, 6, 100},
      {"fit skips a full tab", [](auto& p) { p.fit = true; p.max_panes = 3; }, 1, PlacedPane{1, 2, false}},
      {"fit without a route makes a workspace", [](auto& p) { p.fit = true; }, std::nullopt, PlacedPane{3, 4, false}},
  };
  for (const auto& c : cases) {
    Session s(c.rows, c.cols);
    PanePlacement p = placement();
    c.set(p);
    // Taken before the call, so a refusal can be shown to leave tab 1's leaves as they were.
    const auto before = tree::leaves(s.squad(1).tabs[0].root);
    auto r = s.core.place_with(c.route, "/new", 100, p);
    if (auto* want = std::get_if<PlacedPane>(&c.want)) {
      // ASSERT ends the whole test here, since *r below must hold a value.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *want) << c.name;
      auto where = s.core.workspaces().find_pane(100);
      ASSERT_TRUE(where) << c.name;
      // find_pane gives a workspace id and a tab index; the index is turned into the tab's id to
      // compare it with the reported one.
      EXPECT_EQ(s.core.workspaces().squad(where->first)->tabs[where->second].id, want->tab) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), std::get<PlacementRefusal>(c.want)) << c.name;
      EXPECT_FALSE(s.core.workspaces().find_pane(100)) << c.name;
      EXPECT_EQ(tree::leaves(s.squad(1).tabs[0].root), before) << c.name << ": a refusal changes nothing";
    }
  }
}

// Without an anchor the split goes through place_spawned_pane, which moves the focus to pane 100.
// With at set to 1, place_with splits the anchor itself and leaves the focus on 100, not on 101.
TEST(Placement, ASplitOfTheActiveTabMovesTheFocusAndAnAnchoredOneDoesNot) {
  Session s;
  PanePlacement p = placement();
  p.split = proto::Dir::Right;
  ASSERT_TRUE(s.core.place_with(1, "", 100, p));
  EXPECT_EQ(s.squad(1).tabs[0].focus, 100u);
  p.at = 1;
  ASSERT_TRUE(s.core.place_with(1, "", 101, p));
  EXPECT_EQ(s.squad(1).tabs[0].focus, 100u);
}

// Splits alternate Right and Down and follow the focus, so the newest pane keeps shrinking until a
// split no longer fits, and then a new tab opens instead. That is why the check walks the tabs of
// the workspace, with the default 40 by 100 client size as the area.
TEST(Placement, EightSplitsLeaveEveryPaneAtLeastTwoByEight) {
  Session s;
  tree::Dir sides[] = {tree::Dir::Right, tree::Dir::Down};
  for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(s.core.place_spawned_pane(1, "", 100 + i, sides[i % 2]));
  for (const auto& t : s.squad(1).tabs)
    for (const auto& [id, r] : tree::layout(t.root, tree::Rect{0, 0, 40, 100})) {
      EXPECT_GE(r.rows, 2u) << id;
      EXPECT_GE(r.cols, 8u) << id;
    }
}

TEST(Placement, WorkspaceTargetsResolveByIdOrName) {
  Session s;
  auto& ws = s.core.workspaces();
  // An explicit name replaces the derived "s", which is why "s" is expected to fail below.
  ws.squad(2)->name = "api";
  struct Case {
    PaneTarget target;
    Result<std::optional<uint64_t>, std::string> want;
  };
  const std::vector<Case> cases = {
      {PaneTarget{PaneTarget::CurrentRoute{}}, std::optional<uint64_t>(7)},
      {PaneTarget{PaneTarget::SquadId{2}}, std::optional<uint64_t>(2)},
      {PaneTarget{PaneTarget::SquadId{8}}, Err(std::string("no such workspace id: 8"))},
      {PaneTarget{PaneTarget::SquadName{"  "}}, Err(std::string("workspace name cannot be blank"))},
      {PaneTarget{PaneTarget::SquadName{" api "}}, std::optional<uint64_t>(2)},
      {PaneTarget{PaneTarget::SquadName{"r"}}, std::optional<uint64_t>(1)},
      {PaneTarget{PaneTarget::SquadName{"s"}}, Err(std::string("no such workspace: s"))},
  };
  for (const auto& c : cases) {
    // Route 7 names no workspace: a current-route target returns it unchecked.
    auto r = Core::resolve_placement_target(ws.squads, c.target, 7);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error(), c.want.error());
    }
  }
  // Both workspaces now carry the same name, so the lookup must refuse instead of taking the
  // first.
  ws.squad(1)->name = "api";
  EXPECT_EQ(Core::resolve_placement_target(ws.squads, PaneTarget{PaneTarget::SquadName{"api"}}, 7).error(),
            "ambiguous workspace name: api");
}

// A count of zero means no existing tab would be split. The split stays set from the second check
// on, so the later changes to the route flag, the anchor and the selector alone move the result: 3
// for the active tab, 1 for pane 4's tab.
TEST(Placement, ThePaneCountOfTheTabAPlacementWouldSplit) {
  Session s;
  PanePlacement p = placement();
  EXPECT_EQ(s.core.placement_pane_count(true, 1, p), 0u) << "nothing set splits nothing";
  p.split = proto::Dir::Down;
  EXPECT_EQ(s.core.placement_pane_count(true, 1, p), 3u);
  EXPECT_EQ(s.core.placement_pane_count(false, 1, p), 0u);
  p.at = 4;
  EXPECT_EQ(s.core.placement_pane_count(true, 1, p), 1u);
  p.at = 5;
  EXPECT_EQ(s.core.placement_pane_count(true, 1, p), 0u) << "an anchor in another workspace";
  // Cleared so that the new-tab selector is what yields the zero, not the foreign anchor.
  p.at.reset();
  p.tab = TabSel{TabSel::Kind::New, 0, ""};
  EXPECT_EQ(s.core.placement_pane_count(true, 1, p), 0u);
}

}  // namespace
}  // namespace jiv::mux_server
