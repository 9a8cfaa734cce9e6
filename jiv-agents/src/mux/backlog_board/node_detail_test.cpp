/*
 * Checks the detail pane by its plain text, on boards built from JSON rows written in the tests.
 * Most pane tests call pane_lines with an explicit node and selection, flatten the result to
 * strings and compare rows by offset from a heading, which is why many use a width that keeps rows
 * from wrapping. The document tests write real files, open a detail and run sync_doc before
 * rendering, since pane_lines shows only what was already loaded. Selection and session tests call
 * their functions directly and inspect the returned value or the changed board.
 */
#include "mux/backlog_board/node_detail.h"

#include <gtest/gtest.h>

#include "base/time_text/time_text.h"
#include "board/backlog_model/testing/fixtures.h"
#include "mux/backlog_board/panes.h"
#include "mux/backlog_board/testing/board_fixture.h"

namespace jiv::client::node_detail {
namespace {

using backlog_board::BoardView;
using backlog_model::testing::inputs_of;
using backlog_style::BLine;

// Leaves the detail closed. Tests of move_sel, copy_text and sync_doc set b.detail themselves,
// while pane_lines gets its node and selection as arguments.
BoardView detail_board(std::initializer_list<std::string_view> rows) {
  BoardView b = BoardView::make(0, backlog_board::testing::test_prefs(), std::chrono::steady_clock::now());
  b.inputs = inputs_of(rows);
  return b;
}

// Drops the roles, so these tests pin down wording and layout but not styling.
std::vector<std::string> texts_of(const std::vector<BLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Gives t.size() when no line has the prefix. Callers that go on to read lines after the match
// assert the bound first.
size_t index_of(const std::vector<std::string>& t, std::string_view prefix) {
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].compare(0, prefix.size(), prefix) == 0) return i;
  return t.size();
}

TEST(NodeDetailPane, ANodeWithoutLinksShowsNoneAndItsFirstSessionIsIndexZero) {
  auto b = detail_board({R"({"id":"n-1","title":"Solo","status":"ready","priority":"p1","rank":3.0,)"
                         R"("sessions":[{"session_id":"s-1","phase":"execute","harness":"claude"}]})"});
  auto [lines, sel] = pane_lines(b, "n-1", 0, 80);
  const auto t = texts_of(lines);
  EXPECT_EQ(t[0], "n-1  Solo  [ready p1]");
  EXPECT_EQ(t[1], "ready · none · p1 · none · none · lead: none");
  EXPECT_NE(std::find(t.begin(), t.end(), "column: Now · rank 3"), t.end()) << ::testing::PrintToString(t);
  const size_t links = index_of(t, "links");
  ASSERT_LT(links + 2, t.size());
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  EXPECT_EQ(t[links + 1], rule) << "a separator as wide as the pane";
  EXPECT_EQ(t[links + 2], "none");
  ASSERT_TRUE(sel);
  // The marker stands at the start of the row that pane_lines reports, and the session's id
  // follows on an unmarked line of its own.
  EXPECT_EQ(t[*sel].substr(0, 2), "> ") << t[*sel];
  EXPECT_NE(t[*sel].find("execute"), std::string::npos);
  EXPECT_EQ(t[*sel + 1], "s-1");
  EXPECT_EQ(t[index_of(t, "phase")], "phase     harness model     action");
}

// The rows of c-1 are p-1 at 0, p-2 at 1, k-1 at 2 and the session at 3. The child is not listed
// in c-1's own JSON: it is there because k-1 names c-1 as its parent.
TEST(NodeDetailPane, SelectionIndexesAcrossParentsChildrenAndSessionsAndTheClamp) {
  auto b = detail_board({R"({"id":"c-1","status":"ready","parent":["p-1","p-2"],"sessions":[{"session_id":"s-1"}]})",
                         R"({"id":"p-1","status":"ready","title":"one"})", R"({"id":"p-2","status":"ready","title":"two"})",
                         R"({"id":"k-1","status":"ready","parent":"c-1","title":"kid"})"});
  // Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void; the conditional
  // then avoids reading an empty optional.
  auto marked = [&](size_t sel) {
    auto [lines, row] = pane_lines(b, "c-1", sel, 60);
    EXPECT_TRUE(row);
    return row ? lines[*row].text : std::string();
  };
  EXPECT_EQ(marked(0).substr(0, 5), "> p-1");
  EXPECT_EQ(marked(2).substr(0, 5), "> k-1") << "index 2 is the child";
  EXPECT_EQ(marked(3).substr(0, 2), "> ") << "index 3 is the first session";
  EXPECT_NE(marked(3).find("no registry row"), std::string::npos) << "action none shows its reason";
  // Four rows, so index 9 becomes min(9, 3) = 3 and gives the same text as the session row.
  EXPECT_EQ(marked(9), marked(3)) << "an index of 9 is clamped to the fourth row";
  auto [lines, row] = pane_lines(b, "c-1", std::nullopt, 60);
  EXPECT_FALSE(row);
  const auto t = texts_of(lines);
  EXPECT_NE(std::find(t.begin(), t.end(), "parent (2):"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "children (1):"), t.end());
}

// An empty board that was read differs from one not read yet: the first lacks the node, the second
// has no inputs at all. Both give a single message line and no selected row.
TEST(NodeDetailPane, MissingNodeAndUnreadBoard) {
  auto b = detail_board({});
  EXPECT_EQ(texts_of(pane_lines(b, "gone", 0, 40).first), std::vector<std::string>{"no node gone in the board read"});
  b.inputs.reset();
  EXPECT_EQ(texts_of(pane_lines(b, "gone", 0, 40).first), std::vector<std::string>{"reading board..."});
}

// The action is the last field of a session row, so comparing the row's tail is enough. At width
// 80 the row fits on one line; if it wrapped, the reported row would hold only its first piece.
TEST(NodeDetailPane, TheActionColumn) {
  struct Case {
    const char* session;
    const char* action;
  } cases[] = {
      {R"({"session_id":"s-9"})", "no registry row"},
  };
  for (const auto& c : cases) {
    auto b = detail_board({std::string(R"({"id":"n-1","status":"ready","sessions":[)") + c.session + "]}"});
    auto [lines, row] = pane_lines(b, "n-1", 0, 80);
    ASSERT_TRUE(row);
    EXPECT_EQ(lines[*row].text.substr(lines[*row].text.size() - std::string(c.action).size()), c.action);
  }
}

// A fixed now keeps the results independent of the clock. The first three ages sit one second
// below the next unit, 90000 s shows rounding down to 1d, and -500 is a stamp in the future.
TEST(NodeDetailNotes, AgesAtTheirBoundsAndInTheFuture) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto stamp = [&](long ago) { return time_text::rfc3339_ms(now - std::chrono::seconds(ago)); };
  EXPECT_EQ(note_age(stamp(59), now), "59s");
  EXPECT_EQ(note_age(stamp(3599), now), "59m");
  EXPECT_EQ(note_age(stamp(86399), now), "23h");
  EXPECT_EQ(note_age(stamp(90000), now), "1d");
  EXPECT_EQ(note_age(stamp(-500), now), "0s");
  EXPECT_EQ(note_age(std::nullopt, now), "?");
  EXPECT_EQ(note_age(std::string("yesterday"), now), "yesterday");
}

// Four notes go in and three come out, as the "event" kind is no discussion. The width of 200
// keeps each note on one row so that offsets from the heading hold: +1 is the separator and the
// notes start at +2.
TEST(NodeDetailNotes, ReplyIndentStateMarksAndTheDetailRow) {
  auto b = detail_board({R"({"id":"n-1","status":"ready","progress_notes":[)"
                         R"({"kind":"comment","author":"ada","text":"first","state":"open","ts":"x"},)"
                         R"({"kind":"reply","author":"bob","text":"no","state":"declined","agent_name":"w","model":"m"},)"
                         R"({"kind":"comment","text":"odd","state":"blocked"},)"
                         R"({"kind":"event","text":"not discussion"}]})"});
  const auto t = texts_of(pane_lines(b, "n-1", std::nullopt, 200).first);
  const size_t head = index_of(t, "comments (");
  ASSERT_LT(head + 5, t.size());
  EXPECT_EQ(t[head], "comments (3, 1 open) · decisions (0)");
  // In the node view's order, which puts the unreadable stamp last.
  EXPECT_EQ(t[head + 2], "  ✗ bob · ?  no");
  // Two spaces of reply indent plus the six before the dot make eight.
  EXPECT_EQ(t[head + 3], "        · w · m");
  // A state without a mark of its own leaves a space, which with the gap behind it puts two spaces
  // before the "?" of the missing author.
  EXPECT_EQ(t[head + 4], "  ? · ?  odd");
  EXPECT_EQ(t[head + 5], "○ ada · x  first");
}

// Four source lines become three rows: the empty line and the one of three spaces leave a single
// blank row between them. The number 5 and the blank string both count as no details.
TEST(NodeDetailDocument, DetailsPiecesNumbersAndBlankText) {
  std::vector<BLine> out;
  backlog_model::NodeView v;
  v.details = json_text::Json("a\n\n   \nb");
  render_details(v, 40, out);
  EXPECT_EQ(texts_of(out), (std::vector<std::string>{"a", "", "b"}));
  for (const auto& d : {json_text::Json(5), json_text::Json("   ")}) {
    // render_details appends to its argument, so the rows of the previous case have to go first.
    out.clear();
    v.details = d;
    render_details(v, 40, out);
    EXPECT_EQ(texts_of(out), std::vector<std::string>{"details: none"});
  }
}

// Follows one plan through refusal, reload and an idle sync. One byte over kDocCap is refused, and
// the pane then shows the reason with the details "fallback" underneath.
TEST(NodeDetailDocument, AnOversizedPlanIsRefusedAndATouchReloads) {
  const auto dir = jiv::testing::tree() / "proj";
  jiv::testing::write_file(dir / "plan.md", std::string(kDocCap + 1, 'x'));
  auto b = detail_board({std::string(R"({"id":"n-1","status":"ready","plan_path":"plan.md","cwd":")") + dir.string() +
                         R"(","details":"fallback"})"});
  b.detail = backlog_board::NodeDetailOverlay{"n-1"};
  backlog_board::backlog_panes::sync_doc(b);
  ASSERT_TRUE(b.pane_doc);
  EXPECT_EQ(b.pane_doc->error, "file larger than 262144 bytes");
  auto t = texts_of(pane_lines(b, "n-1", std::nullopt, 200).first);
  EXPECT_NE(std::find(t.begin(), t.end(), "plan: plan.md (unreadable: file larger than 262144 bytes)"), t.end());
  EXPECT_EQ(t.back(), "fallback");
  jiv::testing::write_file(dir / "plan.md", "# Plan\n\nsmall now\n");
  // Moves the modification time on by 5 s, so the rewritten file differs from the first even if
  // both writes fall within one tick of the file system's clock.
  std::filesystem::last_write_time(dir / "plan.md",
                                   std::filesystem::last_write_time(dir / "plan.md") + std::chrono::seconds(5));
  const uint64_t epoch = b.doc_epoch;
  backlog_board::backlog_panes::sync_doc(b);
  EXPECT_GT(b.doc_epoch, epoch);
  ASSERT_TRUE(b.pane_doc->text);
  t = texts_of(pane_lines(b, "n-1", std::nullopt, 200).first);
  EXPECT_NE(std::find(t.begin(), t.end(), "small now"), t.end()) << ::testing::PrintToString(t);
  // A further sync without a change must leave the epoch where the reload put it, one above the
  // value saved before.
  backlog_board::backlog_panes::sync_doc(b);
  EXPECT_EQ(b.doc_epoch, epoch + 1) << "unchanged: not read again";
}

// A directory takes the name of the plan, so the path exists but has no text to read; the sync
// must record an error and no text.
TEST(NodeDetailDocument, APlanThatIsNotARegularFileIsNamedUnreadable) {
  const auto dir = jiv::testing::tree() / "proj";
  std::filesystem::create_directories(dir / "plan.md");
  auto b = detail_board({std::string(R"({"id":"n-1","status":"ready","plan_path":")") + (dir / "plan.md").string() +
                         R"("})"});
  b.detail = backlog_board::NodeDetailOverlay{"n-1"};
  backlog_board::backlog_panes::sync_doc(b);
  ASSERT_TRUE(b.pane_doc);
  EXPECT_TRUE(b.pane_doc->error);
  EXPECT_FALSE(b.pane_doc->text);
}

// There are two rows, the parent and the session: up from 0 stays at 0, and the second down stays
// at 1. The earlier node x-0 is not on the board, and stepping back does not look it up.
TEST(NodeDetailSelection, MoveSelStopsAtBothEndsAndPopOrClose) {
  auto b = detail_board({R"({"id":"c-1","status":"ready","parent":"p-1","sessions":[{"session_id":"s-1"}]})",
                         R"({"id":"p-1","status":"ready"})"});
  b.detail = backlog_board::NodeDetailOverlay{"c-1", {"x-0"}, 0};
  move_sel(b, false);
  EXPECT_EQ(b.detail->sel, 0u);
  move_sel(b, true);
  move_sel(b, true);
  EXPECT_EQ(b.detail->sel, 1u);
  pop_or_close(b);
  EXPECT_EQ(b.detail->node, "x-0");
  EXPECT_EQ(b.detail->sel, 0u);
  pop_or_close(b);
  EXPECT_FALSE(b.detail);
}

// Row 0 is the parent link and row 1 the session. Index 7 is past both, so the plain copy falls
// back to the node's id and the command copy has nothing.
TEST(NodeDetailSelection, CopyTextByRowAndFlag) {
  auto b = detail_board({R"({"id":"c-1","status":"ready","parent":"p-1",)"
                         R"("sessions":[{"session_id":"s-1","harness":"claude"}]})",
                         R"({"id":"p-1","status":"ready"})"});
  b.detail = backlog_board::NodeDetailOverlay{"c-1", {}, 0};
  EXPECT_EQ(copy_text(b, false), "p-1");
  EXPECT_EQ(copy_text(b, true), std::nullopt) << "a link has no command";
  b.detail->sel = 1;
  EXPECT_EQ(copy_text(b, false), "s-1");
  b.detail->sel = 7;
  EXPECT_EQ(copy_text(b, false), "c-1") << "no row selected: the node's own id";
  EXPECT_EQ(copy_text(b, true), std::nullopt);
}

// Agents a and b share their first eight characters, and d has b's id plus one letter under
// another harness, so each call isolates one rule of the matching.
TEST(NodeDetailSessions, ResolveByPrefixExactnessAndContext) {
  auto row = [](std::string name, std::string session, std::optional<uint64_t> pane, std::string harness = "claude") {
    proto::AgentRow r;
    r.name = std::move(name);
    r.harness_session_id = std::move(session);
    r.pane_id = pane;
    r.harness = std::move(harness);
    return r;
  };
  const std::vector<proto::AgentRow> agents{row("a", "abcdefgh-1111", 1), row("b", "abcdefgh-2222", 2),
                                            row("c", "zzzzzzzz9-33", 3), row("d", "abcdefgh-2222x", 4, "codex")};
  EXPECT_EQ(resolve_session(agents, std::string("zzzzzzzz"), std::nullopt, std::nullopt)->name, "c")
      << "8 characters match the start";
  EXPECT_FALSE(resolve_session(agents, std::string("zzzzzzzz9"), std::nullopt, std::nullopt))
      << "9 characters must match exactly";
  EXPECT_FALSE(resolve_session(agents, std::string("abcdefgh"), std::string("claude"), std::nullopt)) << "ambiguous";
  proto::AgentRow context = row("ctx", "", 2);
  // The helper always sets an id, and an empty one that is present would still be taken as the
  // reference; clearing it lets the last check fall through to the pane.
  context.harness_session_id.reset();
  EXPECT_EQ(resolve_session(agents, std::string("abcdefgh"), std::string("claude"), context)->name, "b")
      << "the context row narrows the two to one";
  // At 14 characters only a full match counts, so d is found and b, one letter shorter, is not.
  EXPECT_EQ(resolve_session(agents, std::string("abcdefgh-2222x"), std::nullopt, std::nullopt)->name, "d");
  EXPECT_EQ(resolve_session(agents, std::nullopt, std::nullopt, context)->name, "b") << "by the context's pane";
}

}  // namespace
}  // namespace jiv::client::node_detail
