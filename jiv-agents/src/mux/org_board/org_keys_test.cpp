// The org board's keys and mouse, its row actions, and the worker detail.

#include <gtest/gtest.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/fixtures.h"
#include "mux/backlog_board/board_view.h"
#include "mux/org_board/org_board.h"
#include "mux/org_board/testing/org_fixture.h"

namespace jiv::client::org_board {
namespace {

using namespace testing;
using backlog_model::testing::js;
using json_text::Json;

// The tests feed raw terminal bytes to keys() and presses to mouse(), then check the board's
// state, the saved preferences and the messages sent to the server. The worker detail is tested
// through the same path, from the key that opens it to the roster answer that fills it. Many tests
// set the selection by index, so they depend on the row order of this tree: lead:ada 0, node:a-1
// 1, w1's session 2, node:a-2 3, left-team:web 4, lead:bo 5, node:b-1 6. Adding a node or session
// here shifts those numbers.
org_model::OrgTree keys_tree() {
  org_model::OrgTree t;
  t.leads.push_back(lead("ada", "web", {node("a-1", "fix login", {live("w1", "sess-w1")}), node("a-2", "docs")}));
  t.leads[0].done.push_back(node("d-1", "shipped"));
  t.leads.push_back(lead("bo", "api", {node("b-1", "rate limit")}));
  return t;
}

// The io member points at dio and menus in the same object, and the send callback captures this,
// so a fixture must stay where it was built and not be copied or moved.
struct OrgKeys {
  View v = org_view();
  DispatchIo dio{};
  row_menu::InputState menus;
  ActIo io;
  std::vector<proto::ClientMsg> sent;
  OrgKeys() {
    open_on(v, keys_tree());
    dio.send = [this](const proto::ClientMsg& m) -> Result<void, std::string> {
      sent.push_back(m);
      return {};
    };
    io.io = &dio;
    io.menus = &menus;
    io.graph_width = 200;
    io.graph_height = 30;
  }
  // Needs an open board. Tests that close it check v.org directly instead.
  OrgBoard& b() { return *v.org; }
  // Fills the client's own agent list, where a session row's action looks for its agent; the tree
  // alone is not enough. Each row gets pane 12, whatever it held before.
  void set_agents(std::vector<proto::AgentRow> rows) {
    for (auto& r : rows) r.pane_id = 12;
    LayoutView l;
    l.agents = std::move(rows);
    v.set_layout(std::move(l));
  }
  std::optional<std::string> type(std::string_view bytes) { return keys(v, io, bytes); }
  // Sends a press without a release; row and col count from the board's top-left corner.
  std::optional<std::string> click(uint16_t row, uint16_t col, proto::MouseButton button = proto::MouseButton::Left) {
    proto::MouseEvent e;
    e.row = row;
    e.col = col;
    e.kind.kind = proto::MouseKind::Kind::Press;
    e.kind.button = button;
    return mouse(v, io, e);
  }
};

TEST(OrgKeys, ModesCycleAndTheSessionsFilterResetsTheSelection) {
  OrgKeys k;
  k.type("\t");
  EXPECT_EQ(k.b().mode, OrgMode::Table);
  EXPECT_EQ(view_store::load_org_prefs(org_prefs()).first, OrgMode::Table);
  // One read may carry several keys, and each is handled in turn.
  k.type("\t\t");
  EXPECT_EQ(k.b().mode, OrgMode::Tree) << "three presses come back to the first mode";
  // The filter changes which rows exist, so an old index could name another row. It starts from 4
  // to make the reset visible.
  k.b().selection = 4;
  k.type("s");
  EXPECT_EQ(k.b().selection, 0u);
  EXPECT_EQ(k.b().who, OrgSessions::Former);
  EXPECT_EQ(view_store::load_org_prefs(org_prefs()).second, OrgSessions::Former);
  // The cycle runs Current, Former, All, so two more presses lead from Former back to Current.
  k.type("ss");
  EXPECT_EQ(k.b().who, OrgSessions::Current);
}

TEST(OrgKeys, MovesStopAtTheEndsAndFoldsWorkOnKeys) {
  OrgKeys k;
  const size_t n = k.b().rows().size();
  k.type("kkk");
  EXPECT_EQ(k.b().selection, 0u);
  // Three presses more than there are rows, so the last ones have to stop at the final row.
  for (size_t i = 0; i < n + 3; ++i) k.type("j");
  EXPECT_EQ(k.b().selection, n - 1);
  k.b().selection = 1;  // node:a-1
  k.type("h");
  EXPECT_TRUE(k.b().folded.count("node:a-1"));
  k.type("l");
  EXPECT_FALSE(k.b().folded.count("node:a-1"));
  k.b().selection = 3;  // node:a-2 has no children: its key is still added
  k.type("h");
  EXPECT_TRUE(k.b().folded.count("node:a-2"));
  k.b().selection = 4;
  ASSERT_EQ(k.b().rows()[4].key, "left-team:web");
  // On this heading, l and h change done_open under the scope name, not the folded set under the
  // row key as they do on nodes.
  k.type("l");
  EXPECT_TRUE(k.b().done_open.count("web"));
  EXPECT_EQ(k.b().rows()[5].key, "left:d-1");
  k.type("h");
  EXPECT_FALSE(k.b().done_open.count("web")) << "h on the heading hides the former members again";
  EXPECT_FALSE(k.b().folded.count("left-team:web"));
}

TEST(OrgKeys, GraphModeScrollsWithArrowsAndMovesOverNodesWithJk) {
  OrgKeys k;
  k.b().mode = OrgMode::Graph;
  // Each sideways arrow moves 4 columns and each vertical one a single line, so two rights and a
  // down give 8 and 1.
  k.type("\x1b[C\x1b[C\x1b[B");
  EXPECT_EQ(k.b().scroll_x, 8u);
  EXPECT_EQ(k.b().scroll_y, 1u);
  // One more left and one more up than needed: the offsets are unsigned, so without a stop at 0
  // they would wrap to huge values.
  k.type("\x1b[D\x1b[D\x1b[D\x1b[A\x1b[A");
  EXPECT_EQ(k.b().scroll_x, 0u);
  EXPECT_EQ(k.b().scroll_y, 0u);
  k.type("j");
  EXPECT_EQ(k.b().selection, 1u);
  k.type("h");
  EXPECT_TRUE(k.b().folded.count("node:a-1")) << "h still folds in graph mode";
  // node:a-1 is folded by now, yet index 6 still names node:b-1, because only tree mode drops a
  // folded node's sessions. In tree mode it would be at 5.
  k.b().selection = 6;  // node:b-1, the last graph node
  k.type("j");
  EXPECT_EQ(k.b().selection, 6u);
}

TEST(OrgKeys, TheFindPromptTakesPrintableAsciiOnly) {
  OrgKeys k;
  k.b().selection = 3;
  k.type("/");
  ASSERT_TRUE(k.b().find_draft);
  k.type("Ab");
  k.type("\xc8");          // a byte of 200
  k.type("\xc3\xa9");      // a two-byte character
  // Backspace shows that the bytes above were ignored: had one been stored, it would be removed
  // here in place of the b.
  k.type("\x7f");
  EXPECT_EQ(*k.b().find_draft, "A");
  // Enter turns the draft into the filter, and the bytes after it in the same read do not join it.
  k.type("\rjunk");
  EXPECT_EQ(k.b().find, "A");
  EXPECT_FALSE(k.b().find_draft);
  EXPECT_EQ(k.b().selection, 0u);
  k.type("/");
  // An Esc that ends a read counts as the key itself, not as the start of an arrow sequence.
  k.type("xyz\x1b");
  EXPECT_EQ(k.b().find, "A") << "Esc leaves the old filter";
  EXPECT_FALSE(k.b().find_draft);
}

TEST(OrgKeys, EscHidesHelpFirstAndAReadStopsAtTheClose) {
  OrgKeys k;
  k.type("?");
  EXPECT_TRUE(k.b().help);
  k.type("\x1b");
  ASSERT_TRUE(k.v.org);
  EXPECT_FALSE(k.b().help);
  // The board is gone after q, so the loop over the read must stop there; a further key would have
  // no board to act on.
  k.type("jjqj");
  EXPECT_FALSE(k.v.org) << "two moves, then the close; the last j is dropped";
  EXPECT_EQ(k.v.sideline_view, SidelineView::Agents);
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(org_prefs())), SidelineView::Agents);
  OrgKeys f;
  f.type("F");
  EXPECT_TRUE(f.v.board_full);
  EXPECT_TRUE(view_store::board_full(view_store::read_raw(org_prefs())));
}

TEST(OrgMouse, TitleTabsRowsAndDoubleClicks) {
  OrgKeys k;
  EXPECT_FALSE(k.click(0, 8, proto::MouseButton::Right));
  // The focus is cleared first, so a press that takes it would show up in the next check.
  k.v.overlays.open.reset();
  k.click(2, 3, proto::MouseButton::Right);
  EXPECT_FALSE(k.v.overlays.open) << "a non-left press does not move the focus";
  k.click(0, 8);
  EXPECT_EQ(k.b().mode, OrgMode::Table) << "Table spans columns 7 to 11";
  EXPECT_EQ(k.v.overlays.open, Overlay::OrgBoard);
  // Tree fills columns 0 to 3 and the separator stands at 5 between two spaces, so this press
  // falls between the tabs.
  k.click(0, 5);
  EXPECT_EQ(k.b().mode, OrgMode::Table) << "the separator is no tab";
  k.b().selection = 3;
  k.click(1, 2);
  EXPECT_EQ(k.b().selection, 3u) << "the column heads do nothing";
  k.click(2, 2);
  EXPECT_EQ(k.b().selection, 0u) << "line 2 is the first row";
  k.set_agents({agent("w1", "sess-w1")});
  k.click(4, 2);
  EXPECT_EQ(k.b().selection, 2u);
  EXPECT_TRUE(k.sent.empty());
  k.click(4, 2);
  EXPECT_FALSE(k.v.org) << "the second press acts: the session's agent, the boards closed";
  EXPECT_EQ(k.sent.size(), 1u);
}

// ---- row actions

TEST(OrgDispatch, NodesOpenOnTheBacklogBoardOnceTheFoldWasRead) {
  // Opening a node hands it to the backlog board, which needs the inputs the fold read. Without
  // them Enter leaves a notice and the org board stays open.
  OrgKeys k;
  k.b().inputs.reset();
  k.b().selection = 1;
  k.type("\r");
  EXPECT_EQ(k.v.notice(), "org nodes not read");
  EXPECT_TRUE(k.v.org);
  k.b().inputs = backlog_model::testing::inputs_of({R"({"id":"a-1","status":"ready"})"});
  k.type("x");
  EXPECT_TRUE(k.v.org) << "only Enter and d act on a node";
  k.type("d");
  EXPECT_FALSE(k.v.org);
  ASSERT_TRUE(k.v.board);
  ASSERT_TRUE(k.v.board->detail);
  EXPECT_EQ(k.v.board->detail->node, "a-1");
  EXPECT_EQ(k.v.sideline_view, SidelineView::Backlog);
  EXPECT_EQ(k.v.overlays.open, Overlay::BacklogBoard);
}

// A session in the tree is only what the fold saw. Acting on it needs a matching row among the
// client's current agents, and without one the key ends in a notice before anything is sent.
TEST(OrgDispatch, ASessionWithoutARegistryRowRunsNothing) {
  OrgKeys k;
  k.b().selection = 2;  // w1's session; the client holds no agent rows
  k.type("x");
  EXPECT_EQ(k.v.notice(), "no registry row");
  EXPECT_TRUE(k.sent.empty());
  EXPECT_FALSE(k.b().detail);
}

// Each opening of the detail takes a new generation number, and the roster answer carries it back.
// The worker and its key are the same in both openings here, so only that number can tell a late
// answer from the one awaited.
TEST(OrgDispatch, DetailOpensReadsTheRosterAndDropsLateAnswers) {
  OrgKeys k;
  k.set_agents({agent("w1", "sess-w1")});
  std::vector<std::pair<uint64_t, OrgMsg>> posted;
  k.b().sender = [&](uint64_t seq, OrgMsg m) { posted.emplace_back(seq, std::move(m)); };
  k.io.read_roster = [] {
    // Both alternatives are strings, so the index has to be named: 0 is the output, 1 the failure.
    return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                  R"([{"harness_session_id":"sess-w1","last_message":"hi"}])");
  };
  k.b().selection = 2;
  k.type("d");
  ASSERT_TRUE(k.b().detail);
  // With no spawn set the read has already run inline, but its answer was only posted. The detail
  // stays pending until apply is called.
  EXPECT_TRUE(std::holds_alternative<org_detail::RosterPending>(k.b().detail->roster));
  ASSERT_EQ(posted.size(), 1u);
  // This is a copy because the second opening adds to posted, which may move its elements.
  auto first = posted[0];
  // The overlay is closed and opened again before the first answer lands.
  k.type("q");
  EXPECT_FALSE(k.b().detail);
  k.type("d");
  org_detail::apply(k.v, first.first, first.second);
  EXPECT_TRUE(std::holds_alternative<org_detail::RosterPending>(k.b().detail->roster))
      << "the first opening's answer is dropped";
  org_detail::apply(k.v, posted[1].first, posted[1].second);
  ASSERT_TRUE(std::holds_alternative<Json>(k.b().detail->roster));
  EXPECT_EQ(org_detail::text(std::get<Json>(k.b().detail->roster)), "hi");
  k.type("jjk");
  EXPECT_EQ(k.b().detail->scroll, 1u);
  // With no channel an answer could never arrive, so the opening stores an error at once and does
  // not stay pending.
  k.b().sender = nullptr;
  k.type("\x1b");
  k.type("d");
  EXPECT_EQ(std::get<std::string>(k.b().detail->roster), "roster read channel unavailable");
}

TEST(OrgDetail, SelectRosterMatchesByHarnessAndIdentity) {
  proto::AgentRow w = agent("w", "abcdef");
  w.harness = "codex";
  struct Case {
    std::string out;
    std::string want;  ///< the entry's "n", or the error
  };
  // In order: the harness decides between equal ids; provider stands in for a missing harness, and
  // a six-character id matches as a prefix; harness wins over provider when both are there; two
  // prefix matches are refused, not resolved by taking the first; an unknown wrapper name is an
  // error; an entry naming no harness does not match a worker that has one.
  const Case cases[] = {
      {R"([{"n":"1","session_id":"abcdef","harness":"claude"},{"n":"2","session_id":"abcdef","harness":"codex"}])", "2"},
      {R"({"agents":[{"n":"3","short_id":"abcdef12","provider":"codex"}]})", "3"},
      {R"({"entries":[{"n":"4","short_id":"abcdef12","harness":"claude","provider":"codex"}]})",
       "workers not read: no registry row for selected session"},
      {R"([{"n":"5","session_id":"abcdef-1","harness":"codex"},{"n":"6","session_id":"abcdef-2","harness":"codex"}])",
       "workers not read: ambiguous session identity"},
      {R"({"rows":[]})", "workers not read: roster has no rows array"},
      {R"([{"n":"7","session_id":"abcdef"}])", "workers not read: no registry row for selected session"},
  };
  for (const auto& c : cases) {
    const auto got = org_detail::select_roster(c.out, w);
    if (const auto* j = std::get_if<Json>(&got))
      EXPECT_EQ((*j)["n"].get<std::string>(), c.want) << c.out;
    else
      EXPECT_EQ(std::get<std::string>(got), c.want) << c.out;
  }
  EXPECT_TRUE(std::get<std::string>(org_detail::select_roster("{", w)).starts_with("workers not read: invalid JSON: "));
  // Nine characters is too long for a prefix match, so abcdefghij below is not taken for this
  // worker although it starts with the same letters.
  proto::AgentRow any = agent("any", "abcdefghi");
  EXPECT_EQ(std::get<Json>(org_detail::select_roster(R"([{"n":"8","session_id":"abcdefghi","harness":"x"}])", any))["n"],
            "8")
      << "no harness: any harness matches";
  EXPECT_EQ(std::get<std::string>(org_detail::select_roster(R"([{"session_id":"abcdefghij"}])", any)),
            "workers not read: no registry row for selected session")
      << "nine characters must be equal";
  EXPECT_EQ(std::get<std::string>(org_detail::select_roster("[]", agent("nobody"))),
            "workers not read: session identity unavailable");
}

TEST(OrgDetail, ValueFunctions) {
  EXPECT_EQ(org_detail::based(js(R"({"status":"busy","basis":"screen"})"), "status"), "busy (screen)");
  // The status has a basis of its own that is not a string, so the general basis is not used in
  // its place.
  EXPECT_EQ(org_detail::based(js(R"({"status":"busy","status_basis":3,"basis":"screen"})"), "status"),
            "busy (basis not served)");
  EXPECT_EQ(org_detail::based(js("{}"), "status"), "unobserved (not served) (basis not served)");
  EXPECT_EQ(org_detail::based(js(R"({"effort":"high","effort_basis":"flag"})"), "effort"), "high (flag)");
  EXPECT_EQ(org_detail::text(js(R"({"last_message":5})")), "unobserved (not served)");
  // The values sit where grouping changes: 999 and 1000 around the first comma, and 100 and
  // 100000, whose full leading group must not get a comma in front.
  for (const auto& [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0"}, {100, "100"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"}})
    EXPECT_EQ(org_detail::grouped(n), want);
}

TEST(OrgDetail, WorkerLines) {
  proto::AgentRow r = agent("w9", "s");
  r.context_used_pct = 42;
  r.context_tokens = std::pair<uint64_t, uint64_t>{120000, 200000};
  // Measured at 1005 but drawn at 1000, so the age has to stop at 0.
  r.context_measured_at = 1005;
  r.spawned_by_name = "ada";
  r.spawned_by_session = "s-ada";
  r.badge = proto::AgentBadge::blocked;
  WorkerDetail d{r, "k"};
  // The width is large enough that these lines do not wrap; a narrower one would shift the indexes
  // checked below.
  auto texts = [&](size_t width = 400) {
    std::vector<std::string> out;
    for (const auto& l : d.lines(width, 1000)) out.push_back(l.text);
    return out;
  };
  auto t = texts();
  EXPECT_EQ(t[0], "Worker w9 · esc back · j/k scroll");
  EXPECT_EQ(t[1], "Context: 42% used █▍ 42% · 120,000 of 200,000")
      << "the wrap joins words by one space";
  EXPECT_EQ(t[2], "Source: transcript probe (liveness sweep) · measured 0s ago") << "a measurement in the future";
  EXPECT_EQ(t[6], "Node: not served · spawned by ada");
  EXPECT_EQ(t[7], "Queue: not measured unread");
  EXPECT_EQ(t[8], "Activity: Blocked (basis not served) · last unmeasureds ago (served age)");
  EXPECT_EQ(t[9], "Reading roster; full last message not yet read");
  EXPECT_EQ(t[10], "Needs-you: blocked (reason not served)");
  // The entry's lines replace the one that says the roster is being read, and the message's line
  // break makes two lines of it, so Needs-you moves from index 10 to 15.
  d.roster = js(R"({"progress":"awaiting-operator","last_message":"pick one\nA or B","requested_model":"m",
                    "requested_model_basis":"flag"})");
  t = texts();
  EXPECT_EQ(t[10], "Requested model: m (flag)");
  EXPECT_EQ(t[13], "Last message (served in full): pick one");
  EXPECT_EQ(t[14], "A or B");
  EXPECT_EQ(t[15], "Needs-you: pick one") << "awaiting the operator: the last message";
  // The scroll counts lines from the top of the whole panel, title included, so 3 makes the fourth
  // line the first one shown.
  d.scroll = 3;
  EXPECT_TRUE(texts()[0].starts_with("Runtime: "));
}

TEST(OrgDetail, RosterReadFailuresAreOneLine) {
  const auto bin = jiv::testing::tree() / "bin";
  std::filesystem::create_directories(bin);
  const auto script = bin / "fake-agents";
  {
    // The inner block closes the stream before the script is run. Until then its text may still be
    // buffered, and Linux refuses to execute a file that is open for writing.
    std::ofstream f(script);
    f << "#!/bin/sh\nhead -c 1000 /dev/zero | tr '\\0' 'e' >&2\nexit 2\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto got = org_detail::run_roster_read(script.string());
  ASSERT_EQ(got.index(), 1u);
  // The script writes 1000 characters to stderr, and the message keeps 400 of them.
  EXPECT_EQ(std::get<1>(got), "workers not read: jiv-agents exited 2: " + std::string(400, 'e'));
  // A program that cannot be started is reported as a spawn failure, apart from one that ran and
  // exited with a code.
  const auto missing = org_detail::run_roster_read((bin / "absent").string());
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_TRUE(std::get<1>(missing).starts_with("workers not read: jiv-agents spawn: ")) << std::get<1>(missing);
}

}  // namespace
}  // namespace jiv::client::org_board
