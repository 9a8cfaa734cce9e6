/*
 * Checks selection moves, re-anchoring, scrolling, row identities and the stored toggles of the
 * sideline. Small builders make agents, workspaces and layouts, and most tests feed them to a real
 * View and then compare row indexes worked out by hand. The views share one preferences path, so a
 * second View built on it shows what the first one stored. That sharing also means stored state
 * can carry over from one view to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testkit/test_env.h"
#include "mux/view/sideline_select.h"
#include "mux/view/view.h"

namespace jiv::client::sideline_select_tests {
namespace {

namespace t = jiv::testing;
using K = DisplayRow::Kind;
using Col = view_store::AgentSortColumn;

// Agents get a working badge by default; the idle fold test clears it to make them idle.
proto::AgentRow member(std::string name, uint64_t squad, bool exited = false) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = squad;
  a.exited = exited;
  a.badge = proto::AgentBadge::working;
  return a;
}

proto::SquadMeta workspace(uint64_t id, std::string name) {
  proto::SquadMeta w;
  w.id = id;
  w.name = std::move(name);
  proto::TabMeta tab;
  // Derived from the workspace id so that tabs of different workspaces do not share an id.
  tab.id = id * 10;
  w.tabs = {tab};
  return w;
}

// Workspaces are numbered from 1 and named w1, w2 and so on, with the first one active. Passing 0
// gives a layout with agents but no workspace for them.
LayoutView layout(std::vector<proto::AgentRow> agents, size_t workspaces = 1) {
  LayoutView l;
  for (size_t i = 1; i <= workspaces; ++i) l.workspaces.push_back(workspace(i, "w" + std::to_string(i)));
  l.active_workspace = 1;
  l.agents = std::move(agents);
  return l;
}

std::filesystem::path prefs() { return t::tree() / "select" / "mux-view.json"; }

// Gives an empty string when the file does not exist, so a search in it simply finds nothing.
std::string stored() {
  std::ifstream in(prefs());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds bare rows without a View. A depth is added for each row to keep the two vectors the same
// length.
Rows rows_of(std::vector<K> kinds) {
  Rows r;
  for (K k : kinds) {
    DisplayRow d;
    d.kind = k;
    r.rows.push_back(d);
    r.depths.push_back(0);
  }
  return r;
}

TEST(SidelineSelect, MovesSkipRowsThatTakeNoSelection) {
  // The selectable indexes here are 1, 3 and 5, and the last row, 6, takes no selection. Starting
  // up from 40 therefore has to pass over row 6 to reach 5.
  const Rows r = rows_of({K::SectionHeader, K::WorkspaceHeader, K::Spacer, K::AgentItem, K::ColumnHeader,
                          K::IdleFold, K::NoAgents});
  struct Case {
    const char* name;
    size_t (*move)(const Rows&, size_t);
    size_t from, want;
  };
  const std::vector<Case> cases = {
      {"down over a spacer", selector_down, 1, 3},  {"down over a column header", selector_down, 3, 5},
      {"down from the last stays", selector_down, 5, 5}, {"up over a spacer", selector_up, 3, 1},
      {"up from the first stays", selector_up, 1, 1},    {"up from past the end", selector_up, 40, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.move(r, c.from), c.want) << c.name;
  EXPECT_EQ(selector_anchor(r, 40), 5u);  // past the end of a shorter list: the last selectable row
  // Rows 1 and 3 are equally near to 2; the anchor looks forward first, so 3 wins.
  EXPECT_EQ(selector_anchor(r, 2), 3u);
  // Nothing selectable follows row 6, so the search turns back to 5.
  EXPECT_EQ(selector_anchor(r, 6), 5u);
  EXPECT_EQ(selector_anchor(rows_of({K::SectionHeader, K::Spacer}), 0), std::nullopt);
  EXPECT_EQ(selector_anchor(Rows{}, 0), std::nullopt);
}

TEST(SidelineSelect, SelectionStaysOnItsAgentWhenRowsAboveAppear) {
  View v(30, 120, "s", layout({member("alpha", 1)}), prefs());
  // Rows: W1, alpha, new workspace.
  v.selection = 1;
  // Two agents now sit between the header and alpha, which moves alpha from row 1 to row 3.
  v.set_layout(layout({member("new1", 1), member("new2", 1), member("alpha", 1)}));
  ASSERT_EQ(v.selection, 3u);
  EXPECT_EQ(selected_agent_name(v), "alpha");
  // Gone altogether: the nearest selectable row at the old place.
  v.set_layout(layout({member("new1", 1)}));
  EXPECT_EQ(v.selection, 2u);
  EXPECT_EQ(v.display_rows()[2].kind, K::NewWorkspace);
}

TEST(SidelineSelect, ReorderedWorkspaceKeepsTheSelection) {
  View v(30, 120, "s", layout({}, 2), prefs());
  // Rows: W1 spacer W2 spacer new workspace.
  v.selection = 2;
  // The selection is on a workspace header, so there is no agent name to follow. Without this id
  // the index would stay at 2, which is W1's row after the swap.
  v.side.squad_reanchor = 2;
  LayoutView moved = layout({}, 2);
  std::swap(moved.workspaces[0], moved.workspaces[1]);
  v.set_layout(moved);
  EXPECT_EQ(v.selection, 0u);
}

TEST(SidelineSelect, OnlyHeadersLeftClearsTheSelection) {
  View v(30, 120, "s", layout({member("alpha", 1)}, 0), prefs());
  v.grouping = AgentGroup::Status;
  v.selection = 1;
  // With no agents and no workspaces left, no row can take the selection, so the anchor finds
  // nothing and the selection is cleared rather than left on a stale index.
  v.set_layout(layout({}, 0));
  EXPECT_EQ(v.selection, std::nullopt);
}

TEST(SidelineSelect, ScrollFollowsTheSelection) {
  std::vector<proto::AgentRow> many;
  for (int i = 0; i < 40; ++i) many.push_back(member("a" + std::to_string(i), 1));
  View v(12, 120, "s", layout(many), prefs());
  v.status_row = false;
  // 42 rows; with a selection the bottom row is the selector's and the org block
  // takes its four summary lines, so 5 are visible.
  v.selection = 30;
  clamp_sideline_scroll(v);
  // Row 30 has to be the last of 5 visible rows: 30 - 5 + 1 = 26.
  EXPECT_EQ(v.scroll_offset, 26u);
  v.selection = 5;
  clamp_sideline_scroll(v);
  // Row 5 lies above offset 26, so the offset moves up to the row itself.
  EXPECT_EQ(v.scroll_offset, 5u);
  v.selection.reset();
  v.scroll_offset = 100;
  clamp_sideline_scroll(v);
  // Without a selection one more row is visible, so the largest offset is 42 - 6 = 36.
  EXPECT_EQ(v.scroll_offset, 36u);
  scroll_sideline(v, true);
  EXPECT_EQ(v.scroll_offset, 36u);
  scroll_sideline(v, false);
  EXPECT_EQ(v.scroll_offset, 35u);
  // With a selection set, a wheel step moves the selection by one selectable row instead of moving
  // the offset directly.
  v.selection = 31;
  scroll_sideline(v, true);
  EXPECT_EQ(v.selection, 32u);

  View few(30, 120, "s", layout({member("alpha", 1)}), prefs());
  few.selection = 1;
  // Three rows fit in this view, so a leftover offset of 3 has to go back to 0.
  few.scroll_offset = 3;
  clamp_sideline_scroll(few);
  EXPECT_EQ(few.scroll_offset, 0u);
  scroll_sideline(few, true);  // all rows shown: the wheel changes nothing
  EXPECT_EQ(few.selection, 1u);
  EXPECT_EQ(few.scroll_offset, 0u);
}

TEST(SidelineSelect, RowIdentities) {
  // Agent far names workspace 9, which the layout does not have, so it is listed under elsewhere.
  // The last expected value is for index 5, one past the end.
  View v(30, 120, "s", layout({member("alpha", 1), member("far", 9)}), prefs());
  // Rows: W1, alpha, new workspace, ~ elsewhere, far.
  const std::vector<std::optional<std::string>> want = {"squad:1:None", "agent:alpha", "newsquad", "header:elsewhere",
                                                        "agent:far", std::nullopt};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(row_identity(v, i), want[i]) << i;
}

TEST(SidelineSelect, CommitReanchorTakesTheRememberedRow) {
  View v(30, 120, "s", layout({member("alpha", 1), member("beta", 1)}), prefs());
  v.selection = 0;
  // Row 2 is beta. The committed name is not listed, so the remembered row decides.
  v.side.remembered_row = 2;
  reanchor_after_row_commit(v, std::string("gone"));
  EXPECT_EQ(v.selection, 2u);
  EXPECT_EQ(v.side.remembered_row, std::nullopt);
  v.side.remembered_row = 1;
  reanchor_after_row_commit(v, std::nullopt);  // no name: only the remembered row is dropped
  EXPECT_EQ(v.selection, 2u);
  EXPECT_EQ(v.side.remembered_row, std::nullopt);
  // No row is remembered any more, but a selection exists, so the name alone is enough to move it
  // to row 1.
  reanchor_after_row_commit(v, std::string("alpha"));
  EXPECT_EQ(v.selection, 1u);
}

TEST(SidelineToggles, SectionCycles) {
  const SectionKey key{SectionKey::Kind::Squad, "w1"};
  struct Case {
    const char* name;
    std::vector<proto::AgentRow> agents;
    std::vector<SectionView> want;
  };
  const std::vector<Case> cases = {
      {"no exited agent skips live only", {member("a", 1)},
       {SectionView::Collapsed, SectionView::Expanded, SectionView::Collapsed}},
      {"an exited agent visits live only", {member("a", 1), member("b", 1), member("x", 1, true)},
       {SectionView::LiveOnly, SectionView::Collapsed, SectionView::Expanded}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Section views stored by the previous case would otherwise be loaded by the next View and
    // change where its cycle starts.
    std::filesystem::remove(prefs());
    View v(30, 120, "s", layout(c.agents), prefs());
    // The active workspace's section starts expanded, so the first expected value is the step
    // after Expanded.
    for (SectionView want : c.want) {
      cycle_section(v, key);
      EXPECT_EQ(v.section_view(key), want);
      EXPECT_EQ(v.stored_section_views.at(key), want);
    }
    EXPECT_NE(stored().find("squad:w1"), std::string::npos);
  }
  // A workspace that is not the active one starts collapsed, and opens.
  View v(30, 120, "s", layout({member("a", 2)}, 2), prefs());
  const SectionKey other{SectionKey::Kind::Squad, "w2"};
  cycle_section(v, other);
  EXPECT_EQ(v.section_view(other), SectionView::Expanded);
}

TEST(SidelineToggles, IdleFoldTwiceKeepsTheSelectedAgent) {
  std::vector<proto::AgentRow> agents;
  for (int i = 0; i < 10; ++i) {
    proto::AgentRow a = member("i" + std::to_string(i), 1);
    // Without a badge these agents count as idle, which gives the section something to fold.
    a.badge.reset();
    agents.push_back(a);
  }
  View v(40, 120, "s", layout(agents), prefs());
  const SectionKey key{SectionKey::Kind::Squad, "w1"};
  v.selection = 2;  // i1
  toggle_idle(v, key);
  EXPECT_TRUE(v.sections_showing_idle.contains(key));
  EXPECT_EQ(v.display_rows().size(), 13u);  // W1, ten agents, the fold, new workspace
  // Folding again hides part of the agents, while i1 keeps both its row and the selection.
  toggle_idle(v, key);
  EXPECT_FALSE(v.sections_showing_idle.contains(key));
  EXPECT_EQ(selected_agent_name(v), "i1");
}

TEST(SidelineToggles, DensityCyclesAndIsStored) {
  View v(40, 200, "s", layout({member("alpha", 1)}), prefs());
  v.density = Density::Slim;
  const std::vector<std::pair<Density, uint16_t>> want = {
      {Density::Regular, 28}, {Density::Extended, 85}, {Density::Slim, 16}};
  for (const auto& [d, w] : want) {
    cycle_density(v);
    EXPECT_EQ(v.density, d);
    EXPECT_EQ(v.sideline_width, w);
    // A fresh View on the same file proves that density and width were written, not just changed
    // in memory.
    View reread(40, 200, "s", layout({}), prefs());
    EXPECT_EQ(reread.density, d);
    EXPECT_EQ(reread.stored_width, w);
  }
  // During a border drag the step is ignored, so the last values of the loop still hold.
  v.side.edge_dragging = true;
  cycle_density(v);
  EXPECT_EQ(v.density, Density::Slim);
  EXPECT_EQ(v.sideline_width, 16);
}

TEST(SidelineToggles, SortSteps) {
  View v(40, 120, "s", layout({}), prefs());
  v.sort = {Col::Status, false};
  std::vector<view_store::AgentSort> seen;
  // Seven columns with two directions each plus Manual with one make 15 steps, which leads back to
  // the start. Status and the three columns after it use up steps 1 to 7, so step 8, seen[7], is
  // Age in its first direction, descending.
  for (int i = 0; i < 15; ++i) {
    toggle_agent_sort(v);
    seen.push_back(v.sort);
  }
  EXPECT_EQ(v.sort, (view_store::AgentSort{Col::Status, false}));
  EXPECT_EQ(seen[7], (view_store::AgentSort{Col::Age, true}));
  EXPECT_EQ(seen[8], (view_store::AgentSort{Col::Age, false}));
  EXPECT_EQ(seen[13], (view_store::AgentSort{Col::Manual, false}));
  // Only the last step needs to survive: a new View reads back the same sort.
  EXPECT_EQ(View(40, 120, "s", layout({}), prefs()).sort, v.sort);

  v.sort = {Col::Agent, false};
  set_agent_sort_column(v, Col::Age);
  EXPECT_EQ(v.sort, (view_store::AgentSort{Col::Age, true}));
  set_agent_sort_column(v, Col::Age);
  EXPECT_EQ(v.sort, (view_store::AgentSort{Col::Age, false}));
}

TEST(SidelineToggles, PinsAreStoredInOrder) {
  View v(40, 120, "s", layout({}), prefs());
  EXPECT_TRUE(toggle_pin(v, "alpha"));
  // Matches the file's text including its indentation, so a change of JSON formatting breaks this
  // check too.
  EXPECT_NE(stored().find("\"pinned\": [\n    \"alpha\"\n  ]"), std::string::npos) << stored();
  EXPECT_TRUE(toggle_pin(v, "beta"));
  EXPECT_FALSE(toggle_pin(v, "alpha"));
  EXPECT_EQ(View(40, 120, "s", layout({}), prefs()).pins, std::vector<std::string>{"beta"});
  EXPECT_FALSE(toggle_pin(v, "beta"));
  // Removing the last pin still writes the key, with an empty list.
  EXPECT_NE(stored().find(R"("pinned": [])"), std::string::npos) << stored();
}

}  // namespace
}  // namespace jiv::client::sideline_select_tests
