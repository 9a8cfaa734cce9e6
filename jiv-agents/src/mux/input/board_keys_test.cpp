/*
 * Drives the backlog board's key handling by feeding raw bytes to an open board and checking the
 * focus, popups, notices, saved preferences and outgoing messages that result. Tests build a
 * `BoardKeys`, which opens a board on JSON rows, then call `type` once for each simulated terminal
 * read, so how bytes are grouped into calls is part of what is tested. Board writes are seen as a
 * `pending_write` command line, while messages to the server are caught through callbacks placed
 * on `io`. Those callbacks must be set before the key that needs them. Several tests also read the
 * preferences back, to show that a change was stored and not just held in memory.
 */
#include "mux/input/board_keys.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"
#include "mux/backlog_board/refresh.h"
#include "mux/backlog_board/testing/board_fixture.h"
#include "mux/clipboard/clipboard.h"
#include "board/backlog_model/node_view.h"
#include "mux/backlog_board/node_detail.h"

namespace jiv::client::board_input {
namespace {

using backlog_board::testing::test_prefs;
using backlog_board::testing::test_view;
using backlog_model::testing::inputs_of;

// A view whose open board holds the keyboard, folded from `rows`.
struct BoardKeys {
  View v = test_view();
  // Starts with no callbacks. A test that expects a message or a composer call installs its own
  // before typing, and the pure navigation tests need none.
  DispatchIo io{};
  // The three default rows share one status, so they stack in one column with `a-1` focused. Tests
  // count on this: one `j` is card 1, two are card 2.
  explicit BoardKeys(std::initializer_list<std::string_view> rows = {R"({"id":"a-1","status":"ready"})",
                                                                     R"({"id":"a-2","status":"ready"})",
                                                                     R"({"id":"a-3","status":"ready"})"}) {
    v.experimental_backlog_view = true;
    backlog_board::open_pref_gated(v, std::chrono::steady_clock::now());
    v.overlays.open = Overlay::BacklogBoard;
    // Applies a fold straight from the rows, so the board is populated when the constructor
    // returns and no test has to wait for a read.
    backlog_board::apply_fold(v, 0, backlog_board::Fold{inputs_of(rows)}, std::chrono::steady_clock::now());
  }
  // Dereferences `v.board`, so it needs an open board. After a key that closes the board, check
  // `v.board` itself instead.
  backlog_board::BoardView& b() { return *v.board; }
  // One call is one read, and the result is dropped. Tests that check a send error call
  // `board_keys` directly to keep it.
  void type(std::string_view bytes) { board_keys(v, io, bytes); }
};

// With no popup or line open, an escape that is the whole read takes effect without a following
// empty read. Escapes peel off one layer at a time: full screen first, then the board.
TEST(BoardKeysRouting, ALoneEscapeActsAtOnceAndAnArrowInTheSameReadIsUp) {
  BoardKeys k;
  ASSERT_TRUE(k.v.board);
  ASSERT_EQ(backlog_board::focused_id(k.b()), "a-1");
  k.type("j");
  k.type("j");
  EXPECT_EQ(k.b().focus_card, 2u);
  k.type("\x1b[A");
  EXPECT_EQ(k.b().focus_card, 1u) << "ESC [ A in one read is Up";
  EXPECT_TRUE(k.v.board);
  k.v.board_full = true;
  k.type("\x1b");
  EXPECT_FALSE(k.v.board_full) << "full screen is left first";
  EXPECT_EQ(k.v.notice(), "board: column");
  ASSERT_TRUE(k.v.board);
  k.type("\x1b");
  EXPECT_FALSE(k.v.board);
  EXPECT_FALSE(k.v.overlays.open);
  EXPECT_EQ(k.v.sideline_view, SidelineView::Agents);
  // Closing must also store the sideline view, so the preference is read back from its raw form
  // and not just from the view in memory.
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(test_prefs())), SidelineView::Agents);
}

// The key help is not a mode: `j` still moves the focus from card 0 to card 1 beneath it. It does
// count as a layer for Escape, which hides it and leaves the board open.
TEST(BoardKeysRouting, HelpStaysWhileMovingAndALoneEscapeHidesItFirst) {
  BoardKeys k;
  k.type("?");
  k.type("j");
  EXPECT_TRUE(k.b().show_keys);
  EXPECT_EQ(k.b().focus_card, 1u);
  k.type("\x1b");
  EXPECT_FALSE(k.b().show_keys);
  EXPECT_TRUE(k.v.board);
}

TEST(BoardKeysRouting, AKeyThatOpensALineLeavesTheRestOfTheReadToTheBoard) {
  BoardKeys k;
  // The receiver is picked before the first byte is handled. `/` opens the line, yet `j` in the
  // same read still moves the focus to card 1 and the line stays empty.
  k.type("/j");
  ASSERT_TRUE(k.b().input);
  EXPECT_EQ(*k.b().input, "");
  EXPECT_EQ(k.b().focus_card, 1u) << "j after / in the same read is still a board key";
  k.type("xy");
  EXPECT_EQ(*k.b().input, "xy") << "the next read goes to the line";
}

TEST(BoardKeysMoves, ColumnsAndRowsInKanbanAndList) {
  BoardKeys k;
  const size_t col = k.b().focus_col;
  k.type("l");
  EXPECT_EQ(k.b().focus_col, col + 1);
  // Ten presses are more than needed to reach the left edge, which shows that the focus stops at
  // column 0 and does not wrap or underflow.
  k.type("hhhhhhhhhh");
  EXPECT_EQ(k.b().focus_col, 0u);
  k.type("\t");
  ASSERT_TRUE(k.b().query.list);
  const size_t list_col = k.b().focus_col;
  k.type("lh");
  EXPECT_EQ(k.b().focus_col, list_col) << "h and l do nothing in the list layout";
  k.type("jjjjjjjj");
  EXPECT_EQ(backlog_board::focused_id(k.b()), "a-3") << "Down on the last card stays";
  k.type("kkkkkkkk");
  EXPECT_EQ(backlog_board::focused_id(k.b()), "a-1");
  k.type("[]");
  EXPECT_EQ(k.b().focus_lane, 0u) << "one lane: nothing";
  // Layout and selection are both stored as the keys change them: Tab left the view as `list`, and
  // the last `k` presses left `a-1` selected.
  auto saved = view_store::load_board_query(test_prefs());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->view, "list");
  EXPECT_EQ(saved->sel, "a-1");
}

TEST(BoardKeysMoves, LanesCycleAndKeepTheCard) {
  // Two projects give two lanes in the starting project mode, which the lane keys need in order to
  // have somewhere to go.
  BoardKeys k({R"({"id":"p-1","status":"ready","project":"alpha"})", R"({"id":"p-2","status":"ready","project":"beta"})"});
  ASSERT_EQ(k.b().board->lanes.size(), 2u);
  k.type("]");
  EXPECT_EQ(k.b().focus_lane, 1u);
  const auto id = backlog_board::focused_id(k.b());
  ASSERT_TRUE(id);
  // Already on the last of two lanes, so `]` leaves the focus at lane 1 instead of wrapping to 0.
  k.type("]");
  EXPECT_EQ(k.b().focus_lane, 1u);
  k.type("L");
  EXPECT_EQ(k.b().query.lanes, backlog_board::LaneMode::Epic);
  EXPECT_EQ(backlog_board::focused_id(k.b()), id);
  // The earlier `L` went from project to epic. These two go to none and back to project, which
  // completes the cycle of three.
  k.type("LL");
  EXPECT_EQ(k.b().query.lanes, backlog_board::LaneMode::Project);
}

TEST(BoardKeysInput, TheLineTakesTwoHundredPrintableBytes) {
  BoardKeys k;
  k.type("/");
  k.type(std::string(199, 'a'));
  // The literal is split because a hex escape takes as many hex digits as follow, so `b` and `c`
  // would join `\xa9`. The line holds 199 bytes: both bytes of the accented letter are ignored,
  // `b` makes 200 and `c` no longer fits.
  k.type("\xc3\xa9" "bc");
  EXPECT_EQ(k.b().input->size(), 200u) << "a non-ASCII byte is ignored and the 201st dropped";
  EXPECT_EQ(k.b().input->back(), 'b');
  k.type("\x7f");
  EXPECT_EQ(k.b().input->size(), 199u);
  // Ctrl-U empties the line but keeps it open, whereas DEL just before it removed one byte.
  k.type("\x15");
  EXPECT_EQ(*k.b().input, "");
}

TEST(BoardKeysInput, FindTextAppliesAndBlankOrBrokenTextDoNot) {
  BoardKeys k;
  k.type("/");
  // The quote is never closed, so the text does not parse. Enter still closes the line, the search
  // stays unset and a notice tells the operator.
  k.type("title:\"open\r");
  EXPECT_FALSE(k.b().input);
  EXPECT_FALSE(k.b().query.q) << "a text that does not parse changes nothing";
  EXPECT_TRUE(k.v.notice());
  k.type("/");
  // Outer spaces are trimmed before the text becomes the query, so `a-2` is stored without them.
  k.type("  a-2  \r");
  EXPECT_EQ(k.b().query.q, "a-2");
  k.type("/");
  k.type("   \r");
  EXPECT_FALSE(k.b().query.q) << "only spaces removes the search text";
  k.type("/");
  // The previous step left no search text, so a query found after this read could only have come
  // from `abc`. Escape has to discard the typed text, not apply it.
  k.type("abc\x1b");
  k.type("");  // the flush after the escape wait
  EXPECT_FALSE(k.b().input);
  EXPECT_FALSE(k.b().query.q);
}

TEST(BoardKeysFacets, RowsWrapDownAndStopUpAndSpaceToggles) {
  BoardKeys k({R"({"id":"a-1","status":"ready","tags":["ui"]})", R"({"id":"a-2","status":"idea","tags":["api"]})"});
  k.type("f");
  ASSERT_TRUE(k.b().facet_popup);
  const size_t n = backlog_board::visible_facets(*k.b().board).size();
  ASSERT_GE(n, 2u);
  k.type("\x1b[A");
  EXPECT_EQ(k.b().facet_popup->facet_cursor, 0u) << "Up at the first row stays";
  // From row 0, n - 1 presses land on the last row; with n = 4 that is three presses to row 3. The
  // next Down then shows the wrap.
  for (size_t i = 0; i + 1 < n; ++i) k.type("\x1b[B");
  EXPECT_EQ(k.b().facet_popup->facet_cursor, n - 1);
  k.type("\x1b[B");
  EXPECT_EQ(k.b().facet_popup->facet_cursor, 0u) << "Down at the last row wraps";
  const auto facets = backlog_board::visible_facets(*k.b().board);
  // The tag row is found by name, so the test does not depend on the order of the facets. The
  // cursor is back on row 0 after the wrap, so `tag` presses of Down reach it.
  size_t tag = 0;
  while (facets[tag].second != "tag") ++tag;
  for (size_t i = 0; i < tag; ++i) k.type("\x1b[B");
  k.type("\r");
  ASSERT_EQ(k.b().facet_popup->level, backlog_board::FacetPopup::Level::Values);
  // Down and Space arrive in one read and are handled in turn. One Down is needed to reach
  // `facet_values[0]`, because the value level has a row ahead of the first value.
  k.type("\x1b[B ");
  const std::string first = backlog_board::facet_values(*k.b().board, backlog_board::FacetKind::Tag)[0].second;
  EXPECT_EQ(k.b().query.facets["tag"], std::vector<std::string>{first});
  // Removing the last value must erase the key as well, so that an unused facet does not stay
  // behind as an empty list.
  k.type(" ");
  EXPECT_EQ(k.b().query.facets.count("tag"), 0u) << "an emptied facet leaves the map";
  k.type("\r");
  EXPECT_EQ(k.b().facet_popup->level, backlog_board::FacetPopup::Level::Facets);
  k.type("\x1b[A\x1b[A");
  k.type("x");
  EXPECT_FALSE(k.b().facet_popup);
  EXPECT_EQ(k.v.notice(), "filters reset");
}

TEST(BoardKeysColumns, FocusShareBoundsMovesAndTheLastColumn) {
  BoardKeys k;
  k.type("c");
  ASSERT_TRUE(k.b().colpick);
  // The focus share moves in steps of 5 between 25 and 75: 30 drops to 25 and stays there, and 70
  // rises to 75 and stays there. Setting the field directly puts each start one step from its
  // bound.
  k.b().layout.focus_pct = 30;
  k.type("-");
  EXPECT_EQ(k.b().layout.focus_pct, 25);
  k.type("-");
  EXPECT_EQ(k.b().layout.focus_pct, 25);
  k.b().layout.focus_pct = 70;
  k.type("+");
  EXPECT_EQ(k.b().layout.focus_pct, 75);
  k.type("=");
  EXPECT_EQ(k.b().layout.focus_pct, 75);
  EXPECT_EQ(view_store::load_board_layout(test_prefs()).focus_pct, 75);

  // A reference to the live layout, so it follows the keys. `before` and `shown` are copies and
  // keep the earlier order for comparison.
  auto& cols = k.b().layout.columns;
  *k.b().colpick = cols.size() - 1;
  const auto before = cols;
  k.type("l");
  EXPECT_EQ(cols, before) << "l on the last layout column does nothing";
  // Moves the last column one place left, so the name that was last is now second to last.
  k.type("h");
  EXPECT_EQ(cols[cols.size() - 2], before.back());
  k.type("\r");  // hide it
  EXPECT_EQ(cols.size(), before.size() - 1);
  *k.b().colpick = backlog_board::all_column_names(k.b()).size() - 1;  // the hidden column's row
  const auto shown = cols;
  k.type("h");
  EXPECT_EQ(cols, shown) << "h on a hidden column does nothing";
  // Cuts the layout to one column directly. Enter on it must be refused, since hiding it would
  // leave the board with no columns.
  cols = {"Now"};
  *k.b().colpick = 0;
  k.type("\r");
  EXPECT_EQ(cols, std::vector<std::string>{"Now"});
  EXPECT_EQ(k.v.notice(), "columns: at least one must show");
  // Presses past the end stay on the last name, unlike the facet popup, where Down wraps to the
  // first row.
  k.type("\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B");
  EXPECT_EQ(*k.b().colpick, backlog_board::all_column_names(k.b()).size() - 1) << "not past the last name";
  k.type("c");
  EXPECT_TRUE(k.b().colpick) << "the picker takes its keys; c is not one";
  k.type("\x1b");
  k.type("");
  EXPECT_FALSE(k.b().colpick);
}

TEST(BoardKeysDetail, EnterOpensTheDetailAndItsKeysScrollAndGoBack) {
  BoardKeys k({R"({"id":"c-1","status":"ready","parent":"p-1"})", R"({"id":"p-1","status":"idea"})"});
  backlog_board::focus_card(k.b(), std::string("c-1"));
  k.type("\r");
  ASSERT_TRUE(k.b().detail);
  EXPECT_EQ(k.b().detail->node, "c-1");
  // Two lines down plus a Page Down of 8 gives 10. The two Page Ups that follow go to 2 and then
  // stop at 0, although a full page would pass below it.
  k.type("jj\x1b[6~");
  EXPECT_EQ(k.b().detail->scroll, 10u);
  k.type("\x1b[5~\x1b[5~");
  EXPECT_EQ(k.b().detail->scroll, 0u) << "never below 0";
  // No selection key was pressed, so the first row is selected, which is the parent link.
  // Following it pushes `c-1` onto `back`, and `q` later pops that entry to return.
  k.type("\r");
  EXPECT_EQ(k.b().detail->node, "p-1") << "Enter on the parent link opens it";
  EXPECT_EQ(k.b().detail->back, std::vector<std::string>{"c-1"});
  k.type("q");
  EXPECT_EQ(k.b().detail->node, "c-1");
  k.type("\x1b");
  EXPECT_FALSE(k.b().detail);
  EXPECT_TRUE(k.v.board);
}

TEST(BoardKeysDetail, ALinkMissingFromTheReadIsANotice) {
  // The parent id names a card that is not among the rows. Enter on that link must keep the detail
  // on `c-1` and not open a node that has no data.
  BoardKeys k({R"({"id":"c-1","status":"ready","parent":"gone-1"})"});
  k.type("\r");
  ASSERT_TRUE(k.b().detail);
  k.type("\r");
  EXPECT_EQ(k.b().detail->node, "c-1");
}

}  // namespace
}  // namespace jiv::client::board_input

namespace jiv::client::board_input {
namespace {

TEST(BoardKeysDetail, PressingASessionGoesToItsAgentOrSaysWhyNot) {
  BoardKeys k({R"({"id":"c-1","status":"ready","sessions":[{"session_id":"sess-live-1","harness":"claude"},)"
               R"({"session_id":"sess-gone-2"}]})"});
  std::vector<proto::ClientMsg> sent;
  k.io.send = [&](const proto::ClientMsg& m) -> Result<void, std::string> {
    sent.push_back(m);
    return {};
  };
  proto::AgentRow live;
  live.name = "worker";
  live.harness = "claude";
  // This id and the harness are what tie the agent to the first session. The second session has no
  // matching agent, so pressing it is refused.
  live.harness_session_id = "sess-live-1";
  live.pane_id = 12;
  LayoutView l;
  l.agents = {live};
  k.v.set_layout(std::move(l));
  k.type("\r");
  ASSERT_TRUE(k.b().detail);
  // The card has no parent link, so the sessions start at row 0 and row 1 is the second one. The
  // refusal is tried first because a successful press closes the board.
  k.b().detail->sel = 1;
  k.type("\r");
  EXPECT_EQ(k.v.notice(), "no registry row");
  ASSERT_TRUE(k.v.board) << "a refusal keeps the board";
  EXPECT_TRUE(sent.empty());
  k.b().detail->sel = 0;
  k.type("\r");
  EXPECT_FALSE(k.v.board) << "a live agent's session closes the board";
  EXPECT_EQ(k.v.sideline_view, SidelineView::Agents);
  ASSERT_EQ(sent.size(), 1u) << "and acts as a press on the agent's row";
}

}  // namespace
}  // namespace jiv::client::board_input

namespace jiv::client::board_input {
namespace {

using Argv = std::vector<std::string>;

TEST(BoardKeysActions, RankMovesWithinTheRankScopeAndOneWriteWaits) {
  BoardKeys k({R"({"id":"r-1","status":"ready","rank":1})", R"({"id":"r-2","status":"ready","rank":2,"parent":"p-9"})",
               R"({"id":"r-3","status":"ready","rank":3})"});
  ASSERT_EQ(backlog_board::focused_id(k.b()), "r-1");
  // `r-1` is the first card, so there is nothing to move above. The key reports that and queues no
  // write.
  k.type("K");
  EXPECT_EQ(k.v.notice(), "no card above in the same rank scope; T pins it to the top");
  EXPECT_FALSE(k.b().pending_write);
  k.type("J");
  ASSERT_TRUE(k.b().pending_write);
  EXPECT_EQ(k.b().pending_write->argv, (Argv{"backlog", "rank", "r-1", "after", "--after", "r-3", "--operator"}))
      << "r-2 has another parent and is skipped";
  k.type("T");
  EXPECT_EQ(k.b().pending_write->argv[3], "after") << "a second write is dropped while one waits";
  // Clears the slot as if the queued write were finished. Until it is empty, further rank keys are
  // dropped, as the `T` above was.
  k.b().pending_write.reset();
  // No move was applied to the rows, so the order is unchanged and two presses reach `r-3`, the
  // last card in its scope.
  k.type("jj");
  k.type("J");
  EXPECT_EQ(k.v.notice(), "no card below in the same rank scope; T pins it to the top");
  k.type("T");
  ASSERT_TRUE(k.b().pending_write);
  EXPECT_EQ(k.b().pending_write->argv, (Argv{"backlog", "rank", "r-3", "top", "--operator"}));
}

TEST(BoardKeysActions, ACommentFromTheDetailGoesToItsNode) {
  BoardKeys k;
  k.type("j\r");
  ASSERT_TRUE(k.b().detail);
  ASSERT_EQ(k.b().detail->node, "a-2");
  k.type("c");
  ASSERT_TRUE(k.b().input);
  EXPECT_TRUE(k.b().input_is_comment);
  k.type("\x1b");  // the overlay takes keys first: Esc closes it, the line stays open
  // The comment still goes to `a-2` although the detail is closed by now. The text is trimmed
  // before it is put in the command line.
  k.type("  looks done  \r");
  ASSERT_TRUE(k.b().pending_write);
  EXPECT_EQ(k.b().pending_write->argv, (Argv{"backlog", "note", "comment", "a-2", "looks done", "--author", "user"}));
  k.b().pending_write.reset();
  k.type("\r");
  k.type("c");
  k.type("\x1b");
  // A comment of only spaces is empty once trimmed, so it is refused with a notice and no write is
  // queued. In the find line, the same input clears the search instead.
  k.type("   \r");
  EXPECT_EQ(k.v.notice(), "comment: nothing to post");
  EXPECT_FALSE(k.b().pending_write);
}

}  // namespace
}  // namespace jiv::client::board_input

namespace jiv::client::board_input {
namespace {

TEST(BoardKeysActions, AskTheLeadMailsItWithTheTitleCut) {
  const std::string title(100, 't');
  BoardKeys k({std::string(R"({"id":"l-1","status":"ready","title":")") + title + "\"}", R"({"id":"l-2","status":"ready"})"});
  std::vector<proto::ClientMsg> sent;
  k.io.send = [&](const proto::ClientMsg& m) -> Result<void, std::string> {
    sent.push_back(m);
    return {};
  };
  k.type("A");
  EXPECT_EQ(k.v.notice(), "no lead rules l-1, its epic or its project");
  EXPECT_TRUE(sent.empty());
  // The rows name no lead, which is what the refusal above relied on. Setting one on the derived
  // cards avoids building the records that would assign it.
  for (auto& lane : k.b().board->lanes)
    for (auto& cell : lane.cells)
      for (auto& card : cell.cards) card.lead = backlog_model::Lead{"lead-ada", 1};
  k.type("A");
  ASSERT_EQ(sent.size(), 1u);
  // The whole message is compared, so the wording matters as much as the recipient. The title of
  // 100 characters is cut to 80 to keep the mail short.
  const proto::ClientMsg want{
      proto::ClientVariant::Command,
      {proto::nested(proto::Command{proto::CommandVariant::MailAgent,
                                    {proto::Value(std::string("lead-ada")),
                                     proto::Value("operator asks: please run /jiv:blueprint subagent l-1 for l-1 (" +
                                                  std::string(80, 't') + "). Sent from the mux backlog view.")}})}};
  EXPECT_EQ(sent[0], want);
  // A failed send is returned to the caller as an error, with the reason after a prefix that names
  // the action, and not shown as a board notice.
  k.io.send = [](const proto::ClientMsg&) -> Result<void, std::string> { return Err(std::string("broken pipe")); };
  const auto r = board_keys(k.v, k.io, "A");
  EXPECT_EQ(r.kind, overlay_keys::Routed::Kind::Error);
  EXPECT_EQ(r.error, "lead mail send failed: broken pipe");
}

}  // namespace
}  // namespace jiv::client::board_input

namespace jiv::client::board_input {
namespace {

// Builds the expected message for a command. The fields are positional, so they must be listed in
// the order the command sends them.
proto::ClientMsg command_msg(proto::CommandVariant which, std::vector<proto::Value> fields) {
  return proto::ClientMsg{proto::ClientVariant::Command,
                          {proto::nested(proto::Command{which, std::move(fields)})}};
}

TEST(BoardKeysActions, DispatchSendsTheEditTargetWithTheSpawnAccount) {
  BoardKeys k;
  std::vector<proto::ClientMsg> sent;
  k.io.send = [&](const proto::ClientMsg& m) -> Result<void, std::string> {
    sent.push_back(m);
    return {};
  };
  // Pressed before `spawn_account` is set, so the message carries an empty value in the account's
  // place. The field is kept, not left out.
  k.type("b");
  k.io.spawn_account = [] { return std::optional<std::string>("acct-7"); };
  k.type("j\r");  // the open detail's node is the target
  k.type("b");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], command_msg(proto::CommandVariant::DispatchPlan,
                                 {proto::Value(std::string("a-1")), proto::Value()}));
  EXPECT_EQ(sent[1], command_msg(proto::CommandVariant::DispatchPlan,
                                 {proto::Value(std::string("a-2")), proto::Value(std::string("acct-7"))}));
  EXPECT_TRUE(k.v.board) << "the board stays open";
  k.io.send = [](const proto::ClientMsg&) -> Result<void, std::string> { return Err(std::string("closed")); };
  const auto r = board_keys(k.v, k.io, "b");
  EXPECT_EQ(r.kind, overlay_keys::Routed::Kind::Error);
  EXPECT_EQ(r.error, "plan spawn send failed: closed");
}

struct ComposerCall {
  std::string prompt;
  std::optional<std::string> project, node;
};

TEST(BoardKeysActions, LaunchTargetRefusesWorkedCardsAndFillsTheComposerForFreeOnes) {
  BoardKeys k({R"({"id":"w-1","status":"in_progress"})", R"({"id":"f-1","status":"ready","cwd":"/src/proj"})",
               R"({"id":"f-2","status":"ready"})"});
  std::vector<ComposerCall> calls;
  // What the fake composer returns: empty means it took the text, and a string is its reason for
  // refusing. It is captured by reference, so a later assignment changes the answer of the copied
  // callbacks too.
  std::optional<std::string> refusal;
  k.io.fill_composer = [&](std::string prompt, std::optional<std::string> project, std::optional<std::string> node) {
    calls.push_back({std::move(prompt), std::move(project), std::move(node)});
    return refusal;
  };
  // A failed assertion in here returns from the lambda only, not from the test.
  const auto focus = [&](const std::string& id) {
    backlog_board::focus_card(k.b(), id);
    ASSERT_EQ(backlog_board::focused_id(k.b()), id);
  };
  focus("w-1");
  // Refused before anything changes: the card is in progress, so the board stays open and the
  // composer is neither shown nor filled.
  k.type("t");
  EXPECT_EQ(k.v.notice(), "w-1 is already being worked; open its session instead");
  EXPECT_TRUE(k.v.board);
  EXPECT_FALSE(k.v.overlays.launcher_open);
  EXPECT_TRUE(calls.empty());

  focus("f-1");
  k.type("tj");  // the read ends with the board: j is not a board key any more
  EXPECT_FALSE(k.v.board);
  EXPECT_FALSE(k.v.overlays.open);
  EXPECT_EQ(k.v.sideline_view, SidelineView::Agents);
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(test_prefs())), SidelineView::Agents);
  EXPECT_TRUE(k.v.overlays.launcher_open);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt, "/jiv:target f-1");
  EXPECT_EQ(calls[0].project, "/src/proj");
  EXPECT_EQ(calls[0].node, "f-1");

  // No working directory: the composer opens, then the notice asks for the project.
  BoardKeys k2({R"({"id":"f-2","status":"ready"})"});
  // Copies the callback, so calls from this board land in the same `calls` list and its first one
  // is entry 1.
  k2.io.fill_composer = k.io.fill_composer;
  k2.type("t");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].project, std::nullopt);
  EXPECT_EQ(k2.v.notice(), "f-2 records no project path; pick the project");

  // A draft in the composer: its refusal is the notice.
  BoardKeys k3({R"({"id":"f-3","status":"ready","cwd":"/x"})"});
  refusal = "the launcher holds a draft; empty it and press t again";
  k3.io.fill_composer = k.io.fill_composer;
  k3.type("t");
  EXPECT_EQ(k3.v.notice(), "the launcher holds a draft; empty it and press t again");
}

TEST(BoardKeysActions, LaunchTargetWaitsForTheReadAndForATallEnoughTerminal) {
  BoardKeys k;
  int calls = 0;
  k.io.fill_composer = [&](std::string, std::optional<std::string>, std::optional<std::string>) {
    ++calls;
    return std::optional<std::string>();
  };
  // Drops the records but leaves the board open, which is the state before a first read arrives.
  // Launching needs the card's record, so the key is refused.
  k.b().inputs.reset();
  k.type("t");
  EXPECT_EQ(k.v.notice(), "the board is still loading");
  EXPECT_TRUE(k.v.board);

  // Built by hand because `BoardKeys` uses the default size. Ten rows are too few to show the
  // composer, and filling one the operator cannot see would hide the text.
  View small = test_view(10, 120);
  small.experimental_backlog_view = true;
  backlog_board::open_pref_gated(small, std::chrono::steady_clock::now());
  backlog_board::apply_fold(small, 0, backlog_board::Fold{inputs_of({R"({"id":"s-1","status":"ready"})"})},
                            std::chrono::steady_clock::now());
  board_keys(small, k.io, "t");
  EXPECT_FALSE(small.overlays.launcher_open);
  EXPECT_EQ(small.notice(), "terminal too short for the composer");
  EXPECT_EQ(calls, 0) << "a composer that does not show is not filled";
}

}  // namespace
}  // namespace jiv::client::board_input

namespace jiv::client::board_input {
namespace {

// Copies land here instead of the operator's clipboard.
struct CopyCatcher {
  std::vector<std::string> copied;
  // The route captures `this`, so the catcher must stay in place while it is installed. Declare it
  // before the keys that copy; its destructor installs an empty route again.
  CopyCatcher() {
    clipboard::Route r;
    r.copier = [this](std::string_view t) {
      copied.emplace_back(t);
      return std::optional<std::string>("test-clip");
    };
    r.terminal = [](std::string_view) { return 0; };
    r.land = [](size_t, clipboard::CopyOutcome) {};
    // Runs the task at once on the calling thread, so `copied` is up to date when `type` returns
    // and needs no wait or lock.
    r.spawn = [](std::function<void()> task) { task(); };
    clipboard::install(std::move(r));
  }
  ~CopyCatcher() { clipboard::install(clipboard::Route{}); }
};

TEST(BoardKeysDetail, CopyTakesTheSelectionsIdOrCommand) {
  CopyCatcher clip;
  BoardKeys k({R"({"id":"c-1","status":"ready","parent":"p-1","sessions":[{"session_id":"sess-9","harness":"claude"}]})",
               R"({"id":"p-1","status":"idea"})"});
  backlog_board::focus_card(k.b(), std::string("c-1"));
  k.type("\r");
  ASSERT_TRUE(k.b().detail);
  const auto view = backlog_model::node(*k.b().inputs, "c-1");
  ASSERT_TRUE(view && view->sessions.size() == 1 && view->sessions[0].command);
  const auto sels = node_detail::sel_list(*view);
  ASSERT_EQ(sels.size(), 2u) << "the parent link, then the session";
  // Past the two rows, so nothing is selected. `y` then falls back to the open node's own id,
  // `c-1`, while `Y` has no command to copy.
  k.b().detail->sel = 9;  // no row selected
  k.type("y");
  k.type("Y");
  EXPECT_EQ(k.v.notice(), "no command for this row");
  k.b().detail->sel = 0;
  k.type("y");
  // Clears the notice first, since the same text is expected again and a leftover from the earlier
  // `Y` would let the check pass.
  k.v.set_notice("");
  k.type("Y");
  EXPECT_EQ(k.v.notice(), "no command for this row") << "a link row has no command";
  k.b().detail->sel = 1;
  k.type("yY");
  // Four copies from five presses after the first `Y`'s refusal is set aside: the node, the link's
  // target, the session id and its command. The two refused `Y` presses add nothing.
  EXPECT_EQ(clip.copied, (std::vector<std::string>{"c-1", "p-1", "sess-9", *view->sessions[0].command}));
}

}  // namespace
}  // namespace jiv::client::board_input
