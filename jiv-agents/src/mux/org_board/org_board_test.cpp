// The org board's state and rows, its graph and its painting.

#include "mux/org_board/org_board.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "board/backlog_model/testing/fixtures.h"
#include "mux/org_board/testing/org_fixture.h"

namespace jiv::client::org_board {
namespace {

using namespace testing;
using json_text::Json;

// The tests build small org trees in memory, put them on a board, and compare the row keys, graph
// text and painted cells that come out. The selection is an index into one row list, which depends
// on the mode, sessions filter, find text and folds, so changing any of these can change which row
// an index names. Fold results are tied to their board by its sequence number, and each one
// applied raises the generation. The graph tests call graph_lines before they read the memo,
// because that call is what fills it.
std::string stray_key() { return org_graph::unowned_key(agent("stray", "sess-stray"), 0); }

// Keeps the row order, so one comparison catches missing, extra and misplaced rows alike.
std::vector<std::string> keys_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

// Two leads: ada owns a-1 (a live worker and a former session) and a-2; bo owns b-1; one unowned agent.
org_model::OrgTree two_leads() {
  org_model::OrgTree t;
  // In node(), the third argument lists the live sessions and the fourth the former ones.
  t.leads.push_back(lead("ada", "web", {node("a-1", "fix login", {live("w1", "sess-w1")}, {former("sess-old1", "claude")}),
                                        node("a-2", "docs")}));
  t.leads.push_back(lead("bo", "api", {node("b-1", "rate limit")}));
  t.unowned.push_back(agent("stray", "sess-stray"));
  return t;
}

// The number in a session key counts the sessions shown, not those stored: session:a-1:0 is w1
// under Current but the former session under Former. A key held across a filter change can
// therefore name another session.
TEST(OrgRows, NoTreeNoRowsAndTheFullListInOrder) {
  View v = org_view();
  open(v);
  EXPECT_TRUE(v.org->rows().empty());
  EXPECT_FALSE(v.org->selected());
  auto& b = open_on(v, two_leads());
  EXPECT_EQ(keys_of(b.rows()), (std::vector<std::string>{"lead:ada", "node:a-1", "session:a-1:0", "node:a-2", "lead:bo",
                                                          "node:b-1", stray_key()}));
  b.who = OrgSessions::All;
  EXPECT_EQ(keys_of(b.rows())[3], "session:a-1:1") << "the former session follows the current one";
  b.who = OrgSessions::Former;
  const auto former_rows = b.rows();
  EXPECT_EQ(keys_of(former_rows), (std::vector<std::string>{"lead:ada", "node:a-1", "session:a-1:0", "node:a-2",
                                                             "lead:bo", "node:b-1"}))
      << "no unowned rows, and only the former session";
  // The session id is cut to its first eight characters, so sess-old1 shows as sess-old.
  EXPECT_EQ(former_rows[2].text, "former · claude · sess-old");
  // The Former list has six rows, 0 to 5, so index 6 is the first one past the end.
  b.selection = 6;
  EXPECT_FALSE(b.selected());
}

TEST(OrgRows, FindKeepsWhatMatchesWithItsLeadAndNode) {
  View v = org_view();
  auto& b = open_on(v, two_leads());
  struct Case {
    std::string find;
    std::vector<std::string> keys;
  };
  // A hit on a lead or node keeps everything below it, and a hit on a session keeps its node and
  // lead: BO matches the lead bo whatever the case and brings b-1 along, while w1 brings a-1 and
  // ada but not the sibling a-2.
  const Case cases[] = {
      {"nothing-like-it", {}},
      {"BO", {"lead:bo", "node:b-1"}},
      {"login", {"lead:ada", "node:a-1", "session:a-1:0"}},
      {"w1", {"lead:ada", "node:a-1", "session:a-1:0"}},
      {"stray", {stray_key()}},
  };
  for (const auto& c : cases) {
    b.find = c.find;
    EXPECT_EQ(keys_of(b.rows()), c.keys) << c.find;
  }
}

TEST(OrgRows, FoldingHidesChildrenInTreeModeOnly) {
  View v = org_view();
  auto tree = two_leads();
  tree.leads[0].done.push_back(node("d-1", "shipped", {}, {former("s-late")}));
  auto& b = open_on(v, std::move(tree));
  // The folded set holds row keys, not indexes, so a fold stays with its row when the list
  // changes.
  b.folded = {"node:a-1"};
  auto rows = b.rows();
  EXPECT_EQ(rows[1].segs[0].text, "▸ ");
  EXPECT_EQ(keys_of(rows)[2], "node:a-2") << "tree mode drops the folded node's sessions";
  b.mode = OrgMode::Table;
  rows = b.rows();
  EXPECT_EQ(rows[1].segs[0].text, "▸ ");
  EXPECT_EQ(keys_of(rows)[2], "session:a-1:0") << "table mode still lists them";
  b.mode = OrgMode::Tree;
  b.folded = {"lead:ada"};
  EXPECT_EQ(keys_of(b.rows()), (std::vector<std::string>{"lead:ada", "lead:bo", "node:b-1", stray_key()}))
      << "a folded lead shows no children and no left-the-team block";
  b.folded.clear();
  // Unlike folded, done_open holds the lead's scope, and it works the other way round: a scope in
  // the set opens a block that is otherwise closed.
  b.done_open = {"web"};
  rows = b.rows();
  EXPECT_EQ(keys_of(rows)[4], "left-team:web");
  EXPECT_EQ(rows[4].text, "▾ left the team (24h): 1");
  EXPECT_EQ(rows[5].text, "d-1 shipped · last session: former · s-late");
}

// The order of the checks matters: a row that is both exited and unmeasured shows the question
// mark, and a done row shows the tick only until it has been seen.
TEST(OrgRows, SessionGlyphs) {
  const auto glyph_of = [](auto change) {
    auto s = live("w", "sess");
    change(*s.row);
    // The glyphs take several bytes in UTF-8, so the text is cut at the first space and not after
    // one byte.
    return session_segs(s, 1000)[0].text.substr(0, session_segs(s, 1000)[0].text.find(' '));
  };
  EXPECT_EQ(glyph_of([](proto::AgentRow& r) { r.exited = true, r.unmeasured = true; }), "?");
  EXPECT_EQ(glyph_of([](proto::AgentRow& r) { r.exited = true; }), "✗");
  EXPECT_EQ(glyph_of([](proto::AgentRow& r) { r.badge = proto::AgentBadge::done, r.seen = true; }), "○");
  EXPECT_EQ(glyph_of([](proto::AgentRow& r) { r.badge = proto::AgentBadge::done; }), "✓");
  EXPECT_EQ(glyph_of([](proto::AgentRow& r) { r.badge = proto::AgentBadge::blocked; }), "▲");
  auto s = live("w", "sess");
  s.row->harness = "claude";
  s.row->mail_unread = 2;
  s.row->pr = 7;
  s.row->last_activity_age_s = 120;
  s.row->tail = "compiling";
  EXPECT_EQ(session_segs(s, 1000)[0].text, "○ w · claude · 2m ago · 2 unread · #7 · compiling");
}

TEST(OrgRows, CountsLineAndTableCells) {
  // A zero count is left out, and working comes first although ready stands first in the JSON.
  EXPECT_EQ(counts_line(backlog_model::testing::js(R"({"ready":2,"in_progress":1,"not_started":3,"blocked":0})")),
            "1 working · 2 ready · 3 not started");
  // A status without a fixed place follows the known ones under its own name, and a count that is
  // not a number is skipped.
  EXPECT_EQ(counts_line(backlog_model::testing::js(R"({"zeta":1,"in_review":4,"alpha":"x"})")), "4 in review · 1 zeta");
  EXPECT_EQ(counts_line(Json::array()), "");
  const std::vector<std::string> cs{"lead-name-long", "node", "s"};
  // The first column takes 12 characters and a space, 13 in all, and the second takes 10 and a
  // space. Together they need 24, so a width of 20 drops the second column whole instead of
  // cutting it, and 24 fits it exactly.
  EXPECT_EQ(cells(cs, 20), "lead-name-lo ") << "the second column would need 11 more";
  EXPECT_EQ(cells(cs, 24), "lead-name-lo node       ");
  EXPECT_EQ(cells({}, 100), "");
}

TEST(OrgRows, UnownedKeysTellAbsentFromPresent) {
  proto::AgentRow r;
  EXPECT_EQ(org_graph::unowned_key(r, 3), "unowned:unknown:3");
  r.pane_id = 4;
  const auto with_pane = org_graph::unowned_key(r, 0);
  r.attach_id = "-";
  // opt_part writes an absent value as "-" and a present "-" as "=-", which keeps the two keys
  // apart.
  EXPECT_NE(org_graph::unowned_key(r, 0), with_pane) << "an attach id of \"-\" is not an absent one";
}

TEST(OrgFold, ResultsApplyForTheirBoardOnlyAndAFailureKeepsTheTree) {
  View v = org_view();
  open(v);
  const uint64_t first = v.org->seq;
  org_model::OrgInputs ok;
  ok.inputs = backlog_model::testing::inputs_of({});
  ok.fold = backlog_model::testing::js(R"({"scope_nodes":{},"owned_scopes":{}})");
  // No fold was started here, so the flag is set by hand to show that applying a result clears it.
  v.org->fetching = true;
  apply_fold(v, first, ok);
  ASSERT_TRUE(v.org->snapshot.tree) << v.org->snapshot.error.value_or("");
  EXPECT_FALSE(v.org->fetching);
  EXPECT_EQ(v.org->generation, 1u);
  // The sequence number names the board and not a single fold, so a second result with the same
  // number is still accepted.
  apply_fold(v, first, ok);
  EXPECT_EQ(v.org->generation, 2u) << "two results in a row both apply";
  org_model::OrgInputs bad = ok;
  bad.fold = std::string("org-fold exited 2: boom");
  apply_fold(v, first, bad);
  EXPECT_TRUE(v.org->snapshot.tree);
  EXPECT_EQ(v.org->snapshot.error, "org-fold exited 2: boom");
  // A failed fold leaves the generation alone along with the tree, so a graph memo built for that
  // generation still matches what is shown.
  EXPECT_EQ(v.org->generation, 2u);
  // Opening again gives the board a new sequence number and an empty snapshot, which is why the
  // older result must not land in it.
  open(v);
  EXPECT_NE(v.org->seq, first);
  apply_fold(v, first, ok);
  EXPECT_FALSE(v.org->snapshot.tree) << "a result for an older board is dropped";
}

TEST(OrgFold, KicksAtMostOncePerMinuteAndNeverWhileOneRuns) {
  View v = org_view();
  open(v);
  std::vector<uint64_t> sent;
  std::vector<std::function<void()>> tasks;
  FoldIo io{[](std::vector<proto::AgentRow>) { return org_model::OrgInputs{}; },
            [&](std::function<void()> t) { tasks.push_back(std::move(t)); }};
  const OrgSender tx = [&](uint64_t seq, OrgMsg) { sent.push_back(seq); };
  const auto t0 = std::chrono::steady_clock::now();
  maybe_kick(v, tx, io, t0);
  // Ninety seconds is past the limit, so only the fold in flight can hold this one back.
  maybe_kick(v, tx, io, t0 + std::chrono::seconds(90));
  ASSERT_EQ(tasks.size(), 1u) << "none while one is in flight";
  tasks[0]();
  EXPECT_EQ(sent, (std::vector<uint64_t>{v.org->seq}));
  // Running the task only sends the result; nothing applies it here, so the flag that apply_fold
  // would clear is cleared by hand.
  v.org->fetching = false;
  maybe_kick(v, tx, io, t0 + std::chrono::seconds(59));
  EXPECT_EQ(tasks.size(), 1u);
  // The minute counts from the start of the last accepted kick and includes the 60th second. The
  // refused call at 90 seconds must not have moved that time, or this one would be refused too.
  maybe_kick(v, tx, io, t0 + std::chrono::seconds(60));
  EXPECT_EQ(tasks.size(), 2u);
}

TEST(OrgOpen, OpeningReadsThePrefsAndRestoreFollowsTheSavedView) {
  View v = org_view();
  (void)view_store::save_org_prefs(org_prefs(), OrgMode::Graph, OrgSessions::All);
  open(v);
  EXPECT_EQ(v.org->mode, OrgMode::Graph);
  EXPECT_EQ(v.org->who, OrgSessions::All);
  EXPECT_EQ(v.sideline_view, SidelineView::Org);
  EXPECT_EQ(v.overlays.open, Overlay::OrgBoard);
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(org_prefs())), SidelineView::Org);
  View w = org_view();
  w.sideline_view = SidelineView::Backlog;
  restore(w, std::chrono::steady_clock::now());
  EXPECT_EQ(w.sideline_view, SidelineView::Agents) << "the backlog board is off by preference";
  EXPECT_FALSE(w.org);
  w.sideline_view = SidelineView::Org;
  restore(w, std::chrono::steady_clock::now());
  EXPECT_TRUE(w.org);
  w.sideline_view = SidelineView::Agents;
  follow_sideline(w);
  EXPECT_FALSE(w.org) << "the sideline left the org view";
}

// ---- the graph

org_model::OrgTree three_leads() {
  org_model::OrgTree t;
  // a-1 is blocked by c-1, which belongs to the third lead, so the edge has to cross the column of
  // bo.
  auto blocked = node("a-1", "a title much longer than twenty", {live("w1", "s1"), live("w2", "s2")});
  {
    backlog_model::Link link;
    link.id = "c-1";
    blocked.view.blocked_by.push_back(link);
  }
  t.leads.push_back(lead("ada", "web", {std::move(blocked), node("a-2", "next")}));
  t.leads.push_back(lead("bo", "api"));
  t.leads.push_back(lead("cy", "ops", {node("c-0", "first"), node("c-1", "base")}));
  t.unowned.push_back(agent("stray", "s9"));
  return t;
}

TEST(OrgGraph, ColumnsAreAtLeast44Wide) {
  const auto t = three_leads();
  const auto one = org_graph::layout({t.leads[0]}, {}, 200);
  EXPECT_EQ(one.placed.size(), 5u);
  const auto at30 = org_graph::layout({t.leads[0], t.leads[1]}, {}, 30);
  // Two leads would get 15 characters each in a width of 30, so the minimum of 44 decides where
  // the second one starts.
  EXPECT_EQ(at30.placed.back().x, 44u) << "the second lead's column starts past the view";
  const auto g = org_graph::layout(t.leads, t.unowned, 120);
  const auto& p = g.placed;
  // Five items for ada, one for bo, three for cy and one unowned agent make ten.
  ASSERT_EQ(p.size(), 10u);
  EXPECT_EQ(p[0], (org_graph::Placed{"lead:ada", "┌ ada L1 web ┐", 0, 0}));
  // The 20 characters include the branch sign and its space: 2, then "a-1 " for 4, then 14 of the
  // title.
  EXPECT_EQ(p[1], (org_graph::Placed{"node:a-1", "├ a-1 a title much l", 0, 2})) << "cut to 20 characters";
  // Sessions start at column 22, which leaves column 21 free beside the 20-character node label
  // for the edge's vertical.
  EXPECT_EQ(p[2], (org_graph::Placed{"session:a-1:0", "└ w1", 22, 3}));
  EXPECT_EQ(p[3], (org_graph::Placed{"session:a-1:1", "└ w2", 22, 4}));
  // The next node's line is this one's plus the number of sessions plus 2: 2 + 2 + 2 = 6.
  EXPECT_EQ(p[4].y, 6u) << "two sessions: the next node four rows down";
  EXPECT_EQ(p[5].x, 44u);
  // The unowned agents take the column after the leads, 3 × 44 = 132.
  EXPECT_EQ(p[9], (org_graph::Placed{org_graph::unowned_key(t.unowned[0], 0), "Unowned · stray", 132, 1}));
  EXPECT_EQ(g.edges, (std::vector<std::pair<std::string, std::string>>{{"node:a-1", "node:c-1"}}));
}

TEST(OrgGraph, LinesDrawTheWindowTheCursorAndTheEdges) {
  const auto t = three_leads();
  const auto g = org_graph::layout(t.leads, {}, 120);
  const auto ls = org_graph::lines(g, 120, 8, 0, 0, std::string("node:a-2"));
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(chrome::code_points(ls[0]).size(), 120u);
  // The cursor mark replaces the space after the branch sign, so a selected label is no wider than
  // before.
  EXPECT_TRUE(ls[6].starts_with("├▶a-2 next")) << ls[6];
  // Box characters take several bytes, so columns are counted in code points; a byte offset would
  // point elsewhere.
  EXPECT_EQ(chrome::code_points(ls[3]).substr(21, 1), U"│") << "the edge's vertical in column 21";
  EXPECT_EQ(chrome::code_points(ls[4]).substr(21, 89), std::u32string(88, U'─') + U"◀")
      << "the horizontal at the target's row, the arrow at its column";
  const auto shifted = org_graph::lines(g, 10, 2, 88, 0, std::nullopt);
  EXPECT_EQ(shifted[0], "┌ cy L1 op") << "the window starts at the column offset";
  // An edge to a node that is not placed is not drawn.
  const auto lone = org_graph::layout({t.leads[0]}, {}, 120);
  for (const auto& l : org_graph::lines(lone, 120, 8, 0, 0, std::nullopt)) EXPECT_EQ(l.find("◀"), std::string::npos);
}

TEST(OrgGraph, FindDropsEmptyLeadsAndTheCursorStopsAtBothEnds) {
  View v = org_view();
  auto& b = open_on(v, three_leads());
  b.mode = OrgMode::Graph;
  (void)b.graph_lines(200, 20);
  EXPECT_EQ(b.graph_memo->graph.placed[5].key, "lead:bo") << "no find: a lead without nodes keeps its box";
  // The find text is part of what the memo is compared with, so the next graph_lines call lays the
  // graph out again.
  b.find = "base";
  (void)b.graph_lines(200, 20);
  for (const auto& p : b.graph_memo->graph.placed) EXPECT_NE(p.key, "lead:bo");
  b.find.clear();
  (void)b.graph_lines(200, 20);
  // The first member of the pair is a row index, which is what the selection holds, not a position
  // in the list of nodes.
  const auto last = b.graph_memo->nodes.back().first;
  b.selection = last;
  b.move_graph_cursor(true);
  EXPECT_EQ(b.selection, last);
  b.selection = 0;
  b.move_graph_cursor(false);
  EXPECT_EQ(b.selection, 0u);
  b.move_graph_cursor(true);
  EXPECT_EQ(b.selection, 1u);
}

// ---- painting

std::vector<std::string> painted(const View& v, uint16_t rows, uint16_t cols, size_t w, size_t h) {
  proto::Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.assign(size_t(rows) * cols, proto::Cell{});
  // Every cell starts as a hash sign, so a cell paint leaves alone stays visible and can be told
  // from one it blanked.
  for (auto& c : f.cells) c.c = U'#';
  paint(v, {f.cells, f.rows, f.cols, v.theme}, 0, 0, w, h);
  std::vector<std::string> out;
  for (uint16_t r = 0; r < rows; ++r) {
    std::string line;
    for (uint16_t c = 0; c < cols; ++c) text::append_utf8(line, f.cells[size_t(r) * cols + c].c);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(OrgPaint, AreasHeaderFooterAndStatus) {
  View v = org_view();
  open(v);
  EXPECT_EQ(painted(v, 3, 10, 0, 3)[0], "##########") << "an empty area paints nothing";
  // With one line to spare, the key help wins over the title, and the line below the area stays
  // untouched.
  const auto one = painted(v, 2, 60, 60, 1);
  EXPECT_TRUE(one[0].starts_with("j/k move")) << one[0];
  EXPECT_EQ(one[1], std::string(60, '#'));
  v.org->fetching = true;
  auto p = painted(v, 4, 200, 200, 4);
  EXPECT_EQ(p[0], "Tree │ Table │ Graph · current");
  // An empty string here means the line was painted blank, since untouched cells would show as
  // hash signs.
  EXPECT_EQ(p[1], "");
  EXPECT_TRUE(p[3].ends_with("esc close · reading org")) << p[3];
  // An empty draft differs from no draft: the prompt shows as soon as it is open.
  v.org->find_draft = "";
  EXPECT_EQ(painted(v, 4, 200, 200, 4)[0], "Tree │ Table │ Graph · current · /");
  v.org->find_draft.reset();
  auto& b = open_on(v, two_leads());
  b.snapshot.tree->gathered_at = unix_now();
  b.snapshot.error = "org-fold exited 2";
  // A failure time ahead of the clock must show as 0s ago; an unsigned subtraction without a clamp
  // would wrap to a huge age.
  b.snapshot.failed_at = unix_now() + 100;
  p = painted(v, 12, 200, 200, 12);
  EXPECT_TRUE(p[11].ends_with("leads 2 · current 2 · former 1 · read 0s ago · org-fold exited 2 (failed 0s ago)"))
      << p[11];
  b.mode = OrgMode::Table;
  p = painted(v, 12, 40, 40, 12);
  // LEAD and NODE use 13 + 11 = 24 columns, and the next column does not fit in the 16 left.
  EXPECT_EQ(p[1], "LEAD         NODE") << "40 columns hold LEAD and NODE only";
}

TEST(OrgPaint, TreeGuidesUnderTheLastNode) {
  View v = org_view();
  auto& b = open_on(v, two_leads());
  const auto rows = b.rows();
  EXPECT_EQ(tree_guides(rows),
            (std::vector<std::string>{"", "├ ", "│ └ ", "└ ", "", "└ ", ""}));
  b.folded.clear();
  b.who = OrgSessions::All;
  const auto all = tree_guides(b.rows());
  EXPECT_EQ(all[2], "│ ├ ");
  EXPECT_EQ(all[3], "│ └ ");
  auto t = two_leads();
  // Without a-2, a-1 is the last node, so its session gets blanks in place of the lead's vertical
  // bar.
  t.leads[0].nodes.pop_back();
  auto& c = open_on(v, std::move(t));
  EXPECT_EQ(tree_guides(c.rows())[2], "  └ ") << "under the lead's last node";
}

}  // namespace
}  // namespace jiv::client::org_board
