/*
 * Builds small screens, presses single cells and compares the answer with the exact hit expected
 * there. Most tests set fields on the view and query it again at once, with the expected columns
 * worked out from the sideline's width. The tests go from the top row and tab bar down to the list
 * rows, the card labels and the table header. The last ones skip screen positions and ask for the
 * action of a row index or an agent directly.
 */
#include "mux/view/chrome_hit.h"

#include <gtest/gtest.h>

#include "mux/view/hover.h"
#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client::chrome_hit_tests {
namespace {

using proto::CommandVariant;
using proto::Value;
using K = DisplayRow::Kind;

using chrome_screen::two_pane_screen;

proto::AgentRow agent(std::string name, std::optional<uint64_t> pane) { return chrome_screen::squad_agent(std::move(name), pane); }

View screen(std::vector<proto::AgentRow> agents, uint16_t rows = 40) { return two_pane_screen(std::move(agents), rows); }

// The common expectation of a press that sends exactly one command.
hit::Commands sends(CommandVariant k, std::vector<Value> fields = {}) {
  return hit::Commands{{proto::Command{k, std::move(fields)}}};
}

// An empty want means the press must hit nothing, which is checked as strictly as a hit.
struct Case {
  const char* what;
  uint16_t row, col;
  std::optional<ChromeHit> want;
};

// EXPECT rather than ASSERT, so one wrong cell doesn't hide the others, and the label names the
// cell that failed. Comparing the variants checks both the kind of hit and its fields.
void expect_hits(const View& v, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(chrome_hit(v, c.row, c.col), c.want) << c.what;
}

TEST(ChromeHit, TopRowOfARegularSideline) {
  View v = screen({agent("a", 1)});
  // The columns below are absolute and hold only at this width, so the test stops here if it
  // differs.
  ASSERT_EQ(v.panel_w(), 28);
  // 28 columns: short labels "A" at 19 and "M" at 23, the density corner at 25 and 26, the border at 27.
  expect_hits(v, {{"agents tab", 0, 19, hit::TopTab{SidelineView::Agents}},
                  {"messages tab", 0, 23, hit::TopTab{SidelineView::Messages}},
                  {"between the tabs", 0, 21, std::nullopt},
                  {"left of the tabs", 0, 0, std::nullopt},
                  {"density corner, first", 0, 25, hit::CycleDensity{}},
                  {"density corner, second", 0, 26, hit::CycleDensity{}},
                  {"border", 0, 27, std::nullopt},
                  {"right-most column: the bell ends short of it", 0, 119, std::nullopt}});
}

// The corner follows the width: 40 - 3 = 37, one column past the gap at 36, while Agents still
// starts at column 19.
TEST(ChromeHit, WideSidelineShowsLongTabLabels) {
  View v = screen({agent("a", 1)});
  v.sideline_width = 40;
  ASSERT_EQ(v.panel_w(), 40);
  // "Agents" at 19..24, "Messages" at 28..35.
  expect_hits(v, {{"first letter of Agents", 0, 19, hit::TopTab{SidelineView::Agents}},
                  {"last letter of Agents", 0, 24, hit::TopTab{SidelineView::Agents}},
                  {"first letter of Messages", 0, 28, hit::TopTab{SidelineView::Messages}},
                  {"last letter of Messages", 0, 35, hit::TopTab{SidelineView::Messages}},
                  {"just past Messages", 0, 36, std::nullopt},
                  {"density corner", 0, 37, hit::CycleDensity{}}});
}

// For a width of 8 the corner's formula would give columns 5 and 6. Column 5 belongs to a tab,
// which is tested first, so column 6 is the one that shows the lower width limit at work.
TEST(ChromeHit, NarrowSidelineHasNoDensityCorner) {
  View v = screen({agent("a", 1)});
  v.density = Density::Slim;
  v.sideline_width = 8;
  ASSERT_EQ(v.panel_w(), 8);
  // P − 1 = 7: too narrow for the corner; "A" starts at column 1 and "M" at 5.
  expect_hits(v, {{"agents tab", 0, 1, hit::TopTab{SidelineView::Agents}},
                  {"messages tab", 0, 5, hit::TopTab{SidelineView::Messages}},
                  {"where the corner would be", 0, 6, std::nullopt},
                  {"border", 0, 7, std::nullopt}});
}

TEST(ChromeHit, TabBarEntriesLeftToRight) {
  View v = screen({agent("a", 1)});
  // Walk row 0 right of the sideline: the hits come in the bar's order, each as one run of columns.
  std::vector<ChromeHit> runs;
  // From the sideline's width to the terminal's. The walk crosses the bell's columns too, so a
  // bell hit there would add a run and fail the comparison.
  for (uint16_t c = 28; c < 120; ++c) {
    auto h = chrome_hit(v, 0, c);
    // Neighbouring columns of one entry collapse into a single element, and columns without a hit
    // are skipped. Coming back to an earlier tab would add another element and fail.
    if (h && (runs.empty() || runs.back() != *h)) runs.push_back(*h);
  }
  const std::vector<ChromeHit> want = {sends(CommandVariant::SelectTab, {Value(uint64_t{10})}),
                                       sends(CommandVariant::SelectTab, {Value(uint64_t{11})}),
                                       sends(CommandVariant::NewTab)};
  EXPECT_EQ(runs, want);
}

TEST(ChromeHit, NoticeSwallowsPressesOnItsText) {
  View v = screen({agent("a", 1)});
  // Find the new-tab button, then cover the bar with a notice long enough to reach it.
  std::optional<uint16_t> button;
  // Searched for rather than written as a number, so the test doesn't depend on the tab titles'
  // widths. The search has to run before the notice is set, as the notice hides the button.
  for (uint16_t c = 28; c < 120 && !button; ++c)
    if (chrome_hit(v, 0, c) == ChromeHit{sends(CommandVariant::NewTab)}) button = c;
  // The column is dereferenced below, so a missing button must end the test.
  ASSERT_TRUE(button);
  v.set_notice(std::string(100, 'x'));
  EXPECT_EQ(chrome_hit(v, 0, *button), std::nullopt);
  v.clear_notice();
  // The same column answers again once the notice is gone: it only masked the entry.
  EXPECT_EQ(chrome_hit(v, 0, *button), ChromeHit{sends(CommandVariant::NewTab)});
}

TEST(ChromeHit, SidelineRows) {
  // The three agents cover three ways a row can answer: a pane is focused, a live agent without
  // one is attached, and an exited resumable one is resumed.
  proto::AgentRow paneless = agent("b", std::nullopt);
  paneless.attach_id = "att-b";
  proto::AgentRow gone = agent("c", std::nullopt);
  gone.exited = true;
  gone.resumable = true;
  View v = screen({agent("a", 1), paneless, gone});
  v.card_layout = false;
  v.section_views[{view_store::SectionKey::Kind::Squad, "demo"}] = SectionView::Expanded;
  const auto rows = v.painted_rows();
  // List index i is drawn on screen row i + 1, below the top row, so these five rows are screen
  // rows 1 to 5 in the cases below.
  ASSERT_EQ(rows.size(), 5u);  // header, three agents, new workspace
  // The command carries the attach id, not the name "b", with a default placement record.
  proto::Command attach{CommandVariant::AttachAgent, {Value(std::string("att-b")), Value(proto::Record(proto::PanePlacement{}))}};
  // The menu label covers columns 23 to 26 of the new-workspace row, and its hit carries the
  // pressed position, so the expected value changes with the column. Row 39 is the last of the
  // screen's 40.
  expect_hits(v, {{"active workspace header", 1, 3, hit::CycleSection{{view_store::SectionKey::Kind::Squad, "demo"}}},
                  {"agent with a pane", 2, 3, sends(CommandVariant::FocusPane, {Value(uint64_t{1})})},
                  {"paneless live agent", 3, 0, hit::Commands{{attach}}},
                  {"exited resumable agent", 4, 26, sends(CommandVariant::ResumeAgent, {Value(std::string("c"))})},
                  {"new workspace row", 5, 2, hit::NewWorkspace{}},
                  {"menu label of the new workspace row", 5, 23, hit::SidelineMenu{5, 23}},
                  {"last column of the menu label", 5, 26, hit::SidelineMenu{5, 26}},
                  {"sideline border", 2, 27, std::nullopt},
                  {"pane area", 2, 40, std::nullopt},
                  {"below the last row", 6, 3, std::nullopt},
                  {"bottom row is chrome", 39, 3, std::nullopt}});
}

// Another list in the sideline must not answer with agent rows, yet the top row keeps working so
// the user can switch back.
TEST(ChromeHit, OtherSidelineListsHitNothingOnTheirRows) {
  View v = screen({agent("a", 1)});
  v.sideline_view = SidelineView::Messages;
  EXPECT_EQ(chrome_hit(v, 2, 3), std::nullopt);
  EXPECT_EQ(chrome_hit(v, 0, 19), ChromeHit{hit::TopTab{SidelineView::Agents}});
}

// Twelve agents, the header and the new-workspace row make 14 list rows for screen rows 1 to 5.
// Without pinning, row 5 would show an agent.
TEST(ChromeHit, PinnedNewWorkspaceRowOnAShortTerminal) {
  std::vector<proto::AgentRow> many;
  for (int i = 0; i < 12; ++i) many.push_back(agent("a" + std::to_string(i), std::nullopt));
  View v = screen(many, 10);
  v.status_row = false;  // the last row is a list row
  v.card_layout = false;
  v.section_views[{view_store::SectionKey::Kind::Squad, "demo"}] = SectionView::Expanded;
  // The list overflows the 5 list rows above the org block's four, so the last
  // list row keeps the new-workspace row.
  EXPECT_EQ(chrome_hit(v, 5, 2), ChromeHit{hit::NewWorkspace{}});
  // The pinned row keeps its menu label too, so the column still separates the menu from the name
  // prompt.
  EXPECT_EQ(chrome_hit(v, 5, 24), (ChromeHit{hit::SidelineMenu{5, 24}}));
  // The row above shows the list at the scroll offset.
  EXPECT_TRUE(std::holds_alternative<hit::Commands>(*chrome_hit(v, 4, 2)));
  // The org block's four rows are 6 to 9, so this is its last one.
  EXPECT_EQ(chrome_hit(v, 9, 2), std::nullopt) << "the org block is no list row";
}

TEST(ChromeHit, CardLabels) {
  proto::AgentRow a = agent("a", 1);
  a.pr = 123;
  a.node = "n-1";
  proto::AgentRow b = agent("b", 2);
  // Eight columns with the "#", where a badge may have at most six. The node then moves to the
  // edge, columns 24 to 26, and column 23 is already the row's own action.
  b.pr = 1234567;  // "#1234567" is too wide for a badge
  b.node = "n-2";
  View v = screen({a, b});
  v.pr_link_base = "https://example.test/pulls/";
  v.section_views[{view_store::SectionKey::Kind::Squad, "demo"}] = SectionView::Expanded;
  // The labels take presses only in the card layout, which the screen is expected to start with.
  ASSERT_TRUE(v.card_layout);
  // The identity line is 27 columns: "#123" at 23..26, three columns of gap, the node at 17..19.
  const ChromeHit focus_a = sends(CommandVariant::FocusPane, {Value(uint64_t{1})});
  expect_hits(v, {{"pull request badge", 2, 23, hit::PullRequest{"https://example.test/pulls/123"}},
                  {"last badge column", 2, 26, hit::PullRequest{"https://example.test/pulls/123"}},
                  {"two columns left of the badge", 2, 21, focus_a},
                  {"node label", 2, 17, hit::NodeLink{"n-1"}},
                  {"node label end", 2, 19, hit::NodeLink{"n-1"}},
                  {"left of the node", 2, 16, focus_a},
                  {"no badge: the node ends the line", 3, 26, hit::NodeLink{"n-2"}},
                  {"no badge: before the node", 3, 23, sends(CommandVariant::FocusPane, {Value(uint64_t{2})})}});
  // Index 2 is the second agent, on screen row 3. Column 24 would be inside the first agent's
  // badge, so an index mistaken for a screen row would show up here.
  EXPECT_EQ(card_pr_hit(v, 2, 24), std::nullopt);
  // With cards off, the cells that were a node label and a badge lose their links, and the press
  // falls through to focusing the pane.
  v.card_layout = false;
  EXPECT_EQ(card_node_hit(v, 1, 17), std::nullopt);
  EXPECT_EQ(chrome_hit(v, 2, 23), focus_a);
}

TEST(ChromeHit, TableHeaderColumns) {
  View v = screen({agent("a", 1)});
  v.density = Density::Extended;
  v.sideline_width = 85;
  v.card_layout = false;
  // The requested 85 columns come out as 72 on this terminal, and the column numbers below depend
  // on the 72.
  ASSERT_EQ(v.panel_w(), 72);
  // The header is list index 0 and so screen row 1, where the cases press.
  ASSERT_EQ(v.painted_rows().front().kind, K::ColumnHeader);
  // 71 columns, the wide set: state 0..4, name 6..30, message 32..43, PR 45..50, age 52..57, then two more.
  expect_hits(v, {{"state", 1, 0, hit::SortColumn{0}},
                  {"state end", 1, 4, hit::SortColumn{0}},
                  {"spacing", 1, 5, std::nullopt},
                  {"name", 1, 6, hit::SortColumn{1}},
                  {"message", 1, 40, hit::SortColumn{2}},
                  {"pr", 1, 45, hit::SortColumn{3}},
                  {"age", 1, 57, hit::SortColumn{4}},
                  {"sixth column is not sortable", 1, 60, std::nullopt}});
  EXPECT_EQ(table_header_hit(v, 1, 0), std::nullopt);  // not a header row
  v.card_layout = true;
  // With cards on no index gives a sort column, whatever row is at 0.
  EXPECT_EQ(table_header_hit(v, 0, 0), std::nullopt);
}

TEST(ChromeHit, ZoomedSidelineSpansTheTerminal) {
  View v = screen({agent("a", 1)});
  // This flag alone lets the table header answer, without the Extended density, and it moves the
  // top row to screen row 1.
  v.table_rows_on = true;
  v.card_layout = false;
  // The top row moves below the tab bar with the long labels where the normal
  // panel's right edge puts them ("Agents" at 7, "Messages" at 16); the header is row 2.
  EXPECT_EQ(chrome_hit(v, 1, 7), ChromeHit{hit::TopTab{SidelineView::Agents}});
  EXPECT_EQ(chrome_hit(v, 1, 19), ChromeHit{hit::TopTab{SidelineView::Messages}});
  EXPECT_EQ(chrome_hit(v, 2, 0), ChromeHit{hit::SortColumn{0}});
  // Column 117 is 120 - 3, where the corner would be if it followed the full terminal width.
  EXPECT_EQ(chrome_hit(v, 1, 117), std::nullopt);  // no density corner while zoomed
}

TEST(RowAction, ByRowKind) {
  proto::AgentRow a = agent("a", 1);
  const view_store::SectionKey key{view_store::SectionKey::Kind::Group, "g"};
  // Made by hand rather than painted, to place kinds in an order that tests the lookup. The agent
  // pointer borrows a, which has to outlive the rows.
  std::vector<DisplayRow> rows(6);
  rows[0].kind = K::CardDetail;
  rows[1].kind = K::AgentItem;
  rows[1].agent = &a;
  rows[2].kind = K::CardDetail;
  rows[3].kind = K::CardMessage;
  rows[4].kind = K::IdleFold;
  rows[4].key = key;
  rows[5].kind = K::Spacer;
  View v = screen({a});
  const ChromeHit focus = sends(CommandVariant::FocusPane, {Value(uint64_t{1})});
  // A detail row with no agent row above it has nothing to act on. Rows 2 and 3 carry no agent
  // either but must answer for the one at index 1.
  EXPECT_EQ(row_action_in(v, rows, 0), std::nullopt);
  EXPECT_EQ(row_action_in(v, rows, 2), focus);
  EXPECT_EQ(row_action_in(v, rows, 3), focus);
  EXPECT_EQ(row_action_in(v, rows, 4), ChromeHit{hit::ToggleIdle{key}});
  EXPECT_EQ(row_action_in(v, rows, 5), std::nullopt);
  // One past the end has to give none rather than read beyond the vector.
  EXPECT_EQ(row_action_in(v, rows, 6), std::nullopt);
}

TEST(RowAction, WorkspaceHeadersAndShortTerminals) {
  View v = screen({});
  // A copy is changed and handed back through set_layout; the rows are painted after that so they
  // include the second workspace's header.
  LayoutView l = v.layout();
  proto::SquadMeta other;
  other.id = 8;
  other.name = "other";
  l.workspaces.push_back(other);
  v.set_layout(l);
  const auto rows = v.painted_rows();
  std::optional<size_t> other_header, new_ws;
  // The indices are found by kind and workspace id, so the test doesn't depend on how many rows
  // come before them.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].kind == K::WorkspaceHeader && rows[i].workspace == 8) other_header = i;
    if (rows[i].kind == K::NewWorkspace) new_ws = i;
  }
  ASSERT_TRUE(other_header && new_ws);
  // A header of a workspace that isn't active selects it, while the active one's header cycles its
  // section, as SidelineRows checks.
  EXPECT_EQ(row_action(v, *other_header), ChromeHit{sends(CommandVariant::SelectSquad, {Value(uint64_t{8})})});
  EXPECT_EQ(row_action(v, *new_ws), ChromeHit{hit::NewWorkspace{}});
  // Only the height changes. The same list index stays in use, as row_action takes an index and
  // not a screen row, and the prompt gives way to a notice.
  v.resize(6, 120);
  EXPECT_EQ(row_action(v, *new_ws), ChromeHit{hit::Notice{"terminal too short for the name prompt"}});
}

TEST(AgentHit, ByPaneAndExit) {
  proto::AgentRow named = agent("n", std::nullopt);  // live, no attach id: attached by name
  proto::AgentRow dead = agent("d", std::nullopt);
  dead.exited = true;
  // The reason supplies the end of the notice's text, "no harness recorded".
  dead.no_pane_reason = proto::AgentNoPaneReason::missing_harness;
  // With no attach id the first value is the agent's name, where SidelineRows expects "att-b".
  proto::Command by_name{CommandVariant::AttachAgent, {Value(std::string("n")), Value(proto::Record(proto::PanePlacement{}))}};
  EXPECT_EQ(agent_hit(named), ChromeHit{hit::Commands{{by_name}}});
  EXPECT_EQ(agent_hit(dead), ChromeHit{hit::Notice{"worker d has no pane here: no harness recorded"}});
  // The missing-harness reason stays set, so this also shows that resumable takes precedence over
  // it.
  dead.resumable = true;
  EXPECT_EQ(agent_hit(dead), ChromeHit{sends(CommandVariant::ResumeAgent, {Value(std::string("d"))})});
}

}  // namespace
}  // namespace jiv::client::chrome_hit_tests
