// The portal pick and the attach place: their openings, their lines, and
// whether a row may go into a portal.

#include "mux/view/pickers.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/view/view.h"
#include "mux/view/view_modals.h"
#include "mux/view/width.h"

namespace jiv::client::picker_cases {
namespace {

namespace t = jiv::testing;
using Strings = std::vector<std::string>;

// Leaves `tab` unset, so a row has no location until a test sets one. The squad is 1 unless a test
// changes it.
proto::AgentRow agent(std::string name, std::optional<uint64_t> pane_id, std::optional<uint8_t> portal = {}) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = 1;
  a.pane_id = pane_id;
  a.portal = portal;
  return a;
}

// Workspace 1 "w" (active) with tab 10 unnamed and tab 11 "Build" named; workspace 2 "ops".
LayoutView layout(std::vector<proto::AgentRow> agents) {
  LayoutView l;
  proto::SquadMeta w, ops;
  w.id = 1;
  w.name = "w";
  proto::TabMeta a, b;
  a.id = 10;
  // The name is set but `named` is not, so the texts must say "tab 1" and never "main": the flag
  // decides, not the name.
  a.name = "main";
  b.id = 11;
  b.name = "Build";
  b.named = true;
  w.tabs = {a, b};
  ops.id = 2;
  ops.name = "ops";
  l.workspaces = {w, ops};
  // Where the attach place starts when no preferred workspace is usable.
  l.active_workspace = 1;
  l.agents = std::move(agents);
  return l;
}

// The agents are the only thing that differs between these views; the workspaces and tabs stay as
// in layout().
View make_view(std::vector<proto::AgentRow> agents) {
  return View(40, 120, "s", layout(std::move(agents)), t::tree() / "mux-view.json");
}

std::string at62(std::string s) { return chrome::pad_to(s, 62); }

// The two closing lines, the same for every selection and number of portals, so each expected list
// ends with them.
const Strings kPortalHints = {at62(" arrows/hjkl move · 1-9 jump · enter place · esc/q cancel"),
                              at62(" on + new portal: shift+arrows/HJKL split · t new tab")};

TEST(PortalPick, WithNoPortalsOnlyTheNewPortalLine) {
  View v = make_view({agent("beta", std::nullopt)});
  open_portal_pick(v, "beta");
  ASSERT_TRUE(v.overlays.portal_pick);
  EXPECT_EQ(v.overlays.portal_pick->rows_at_open, 0u);
  // With no portal rows the + row has index 0, so it carries the digit 1 and the mark.
  Strings want = {at62(" portal placement"), at62(" › 1 +   new portal")};
  want.insert(want.end(), kPortalHints.begin(), kPortalHints.end());
  EXPECT_EQ(portal_pick_lines(v, 0), want);
}

TEST(PortalPick, PortalRowsBySeatWithTheirTabs) {
  // Seat 4 comes first in the layout, so the rows are in the right order only if they are sorted
  // by seat.
  auto far = agent("far", 5, 4);
  far.tab = 11;
  auto near = agent("near", 6, 1);
  near.tab = 10;
  auto lost = agent("lost", 7, 1);
  // No workspace has id 9, so this row's tab cannot be found and its line goes from the seat
  // straight to the name.
  lost.squad = 9;
  View v = make_view({far, agent("beta", std::nullopt), near, lost});
  const auto rows = open_portal_rows(v);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->name, "near");
  EXPECT_EQ(rows[1]->name, "lost") << "equal seats keep their layout order";
  EXPECT_EQ(rows[2]->name, "far");
  open_portal_pick(v, "beta");
  Strings want = {at62(" portal placement"), at62("   1 ◫1  tab 1  near"), at62(" › 2 ◫1  lost"),
                  at62("   3 ◫4  ·Build  far"), at62("   4 +   new portal")};
  want.insert(want.end(), kPortalHints.begin(), kPortalHints.end());
  EXPECT_EQ(portal_pick_lines(v, 1), want);
  // A long name is cut to the line's width.
  auto wide = agent(std::string(80, 'n'), 5, 3);
  View w = make_view({wide});
  open_portal_pick(w, "x");
  // Index 1 is the first row under the title. The 80 letters overrun the 62 cells, so the expected
  // text is clipped and needs no padding.
  EXPECT_EQ(portal_pick_lines(w, 0)[1], chrome::clip(" › 1 ◫3  " + std::string(80, 'n'), 62));
}

TEST(PortalPick, DecisionByRowState) {
  auto paneless = agent("beta", std::nullopt);
  auto with_id = paneless;
  with_id.attach_id = "att-b";
  auto seated = agent("alpha", 3, 2);
  // Tab 11 is the named one, which gives " at ·Build" in the refusal; tab 10 further down gives "
  // at tab 1".
  seated.tab = 11;
  auto seated_exited = seated;
  // Exited and still seated: the portal refusal must win over the one for exited rows.
  seated_exited.exited = true;
  auto exited = agent("gone", std::nullopt);
  exited.exited = true;
  auto paned = agent("gamma", 4);
  paned.tab = 10;
  // Has a pane but no tab, so the refusal leaves the location out.
  auto paned_nowhere = agent("delta", 5);
  // The view lists no agents: the decision works from the row it is given and needs the layout
  // only to find the tab.
  View v = make_view({});
  using R = PortalRefusal;
  using D = std::variant<std::string, PortalRefusal>;
  struct Case {
    const proto::AgentRow* row;
    D want;
  };
  const std::vector<Case> cases = {
      {nullptr, R{"a portal shows an agent row"}},
      {&paneless, std::string("beta")},
      {&with_id, std::string("att-b")},
      {&seated, R{"alpha is already portal 2 at ·Build; move it: jiv mux thread reseat <name> --portal N"}},
      {&seated_exited, R{"alpha is already portal 2 at ·Build; move it: jiv mux thread reseat <name> --portal N"}},
      {&exited, R{"gone has exited; a portal shows a live row only"}},
      {&paned, R{"gamma already has a pane at tab 1; move it: jiv mux thread reseat <name> --portal N"}},
      {&paned_nowhere, R{"delta already has a pane; move it: jiv mux thread reseat <name> --portal N"}},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_pick_decision(v, c.row), c.want) << (c.row ? c.row->name : "none");
}

TEST(AttachPlace, StartsOnThePreferredThenTheActiveWorkspace) {
  struct Case {
    bool use_preferred;
    uint64_t preferred;
    std::vector<uint64_t> candidates;
    size_t want;
  };
  // Workspace 1 is active throughout. In the second case 2 is passed but not asked for, so the
  // start is workspace 1 at index 1; in the last neither 7 nor 1 is a candidate and the first line
  // is taken.
  const std::vector<Case> cases = {
      {true, 2, {1, 2}, 1},
      {false, 2, {2, 1}, 1},  // without the flag the active workspace
      {true, 7, {2, 1}, 1},   // a preferred workspace that is no candidate
      {true, 7, {2, 3}, 0},   // nor the active one
  };
  for (const auto& c : cases) {
    View v = make_view({});
    open_attach_place(v, "att-b", c.use_preferred, c.preferred, c.candidates);
    ASSERT_TRUE(v.overlays.attach_place);
    EXPECT_EQ(v.overlays.attach_place->selected, c.want) << c.preferred;
  }
}

TEST(AttachPlace, LinesNameTheWorkspacesOrGone) {
  View v = make_view({});
  // The lines keep the order given, not the layout's: "ops" comes before "w". The mark starts on
  // "w", the active workspace, and id 8 matches no workspace, so its line reads "(gone)".
  open_attach_place(v, "att-b", false, 0, {2, 1, 8});
  const auto at54 = [](std::string s) { return chrome::pad_to(s, 54); };
  EXPECT_EQ(attach_place_lines(v),
            (Strings{at54(" attach placement"), at54("   1 ops"), at54(" › 2 w"), at54("   3 (gone)"),
                     at54(" arrows/hjkl move · 1-9 jump · shift+arrows/HJKL split"),
                     at54(" enter/t new tab in › · space/. here · esc/q cancel")}));
}

TEST(Pickers, EachOpeningClosesTheOthers) {
  View v = make_view({agent("beta", std::nullopt)});
  // Two overlays are put up first, so that the opening has something to close besides the other
  // picker.
  open_create(v);
  v.overlays.nav = NavState{};
  open_portal_pick(v, "beta");
  EXPECT_FALSE(v.overlays.create_input);
  EXPECT_FALSE(v.overlays.nav);
  // From here each picker is opened while the other is up, which checks the closing in both
  // directions.
  open_attach_place(v, "beta", false, 0, {1});
  EXPECT_FALSE(v.overlays.portal_pick) << "the attach place closes the portal pick";
  open_portal_pick(v, "beta");
  EXPECT_FALSE(v.overlays.attach_place) << "and the portal pick the attach place";
  EXPECT_TRUE(v.overlays.portal_pick);
}

}  // namespace
}  // namespace jiv::client::picker_cases
