/*
 * Runs the peek against a View built over a hand-made layout: a test opens a peek on a display
 * row, passes its own time points, feeds bodies back and reads the overlay slot. Requests are
 * matched by number, so the tests keep the numbers that opening and refreshing return. Fixture
 * looks rows up by agent name or workspace id, because row numbers shift when the layout is
 * replaced. The tests of the agent's and the workspace's text call the line builders directly, and
 * the last test follows a body into the composed cells.
 */
#include "mux/view/peek.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client::peek_test {
namespace {

namespace t = jiv::testing;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Without a `squad` the agent lands in workspace 1; a `pane` of nullopt makes it paneless.
proto::AgentRow agent(std::string name, std::optional<uint64_t> pane, uint64_t squad = 1) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.pane_id = pane;
  a.squad = squad;
  return a;
}

// Workspace 1 "w" (tabs "main" with pane 1 and an unnamed one) and workspace 2
// "ops" whose tab 20 holds pane 77 and no agent.
LayoutView layout(std::vector<proto::AgentRow> agents) {
  LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "w";
  w.canonical_cwd = "/work/proj";
  proto::TabMeta a, b;
  a.id = 10;
  a.name = "main";
  a.panes = {proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt}};
  b.id = 11;
  w.tabs = {a, b};
  // An index and not a tab id: 1 is the second tab, which has no name, so WorkspaceLines expects
  // the star on "* tab 2".
  w.active_tab = 1;
  w.panes = 1;
  proto::SquadMeta ops;
  ops.id = 2;
  ops.name = "ops";
  // Fixture keys its Expanded entry by this same path; changed here alone, the entry would match
  // no workspace and the rows of "ops" would stay folded.
  ops.canonical_cwd = "/srv/ops";
  proto::TabMeta t20;
  t20.id = 20;
  t20.name = "deploy";
  t20.panes = {proto::PaneMeta{77, "sh", std::nullopt, std::nullopt, std::nullopt}};
  ops.tabs = {t20};
  ops.panes = 1;
  l.workspaces = {w, ops};
  // Only pane 1, in the active workspace, gets a rectangle; pane 77 is known through its tab
  // alone.
  l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.agents = std::move(agents);
  return l;
}

struct Fixture {
  // alpha has a pane and beta has none, both in workspace 1; workspace 2 has no agent until a test
  // puts one there.
  View view{40, 120, "s", layout({agent("alpha", 1), agent("beta", std::nullopt)}),
            t::tree() / "view" / "mux-view.json"};
  // The base of every time point handed to the peek. Tests add offsets to it instead of sleeping.
  Clock::time_point t0 = Clock::now();
  // The workspace that is not shown folds by default; these tests want its rows.
  Fixture() { view.section_views[SectionKey{SectionKey::Kind::Squad, "/srv/ops"}] = SectionView::Expanded; }

  // Replaces the whole layout, so a row number taken before the call may name another row after
  // it; look it up again with row_of.
  void set_agents(std::vector<proto::AgentRow> agents) { view.set_layout(layout(std::move(agents))); }
  // The display row of the agent named `name`.
  size_t row_of(const std::string& name) const {
    // The first match wins, so agent names must differ within a test. The kind is checked before
    // `agent` is dereferenced, as other rows may carry none.
    const auto rows = view.display_rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent->name == name) return i;
    // On a miss the message lists each row's kind number and agent name. The failure is not fatal
    // and 0 comes back, so the test runs on with row 0 and later failures may only follow from
    // this one.
    std::string all;
    for (const auto& r : rows) all += std::to_string(int(r.kind)) + (r.agent ? r.agent->name : "") + " ";
    ADD_FAILURE() << "no row for " << name << " in " << all;
    return 0;
  }
  size_t header_of(uint64_t workspace) const {
    const auto rows = view.display_rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == DisplayRow::Kind::WorkspaceHeader && rows[i].workspace == workspace) return i;
    ADD_FAILURE() << "no header for " << workspace;
    return 0;
  }
};

// The cases sit on both sides of each unit change, and the remainder is dropped: 3599 s is 59
// whole minutes, 172801 s is 2 days and one second and reads "2d".
TEST(Peek, AgesReadInTheirLargestWholeUnit) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {172801, "2d"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(humanize_ago(secs), text) << secs;
}

TEST(Peek, RequestsArePacedAndOnlyTheLatestBodyIsTaken) {
  Fixture f;
  // A lone ESC is the start of an unfinished key sequence. Opening the peek has to drop it, or the
  // next key would be read as its continuation.
  f.view.side.pending = "\x1b";
  const uint64_t first = open_peek(f.view, f.row_of("alpha"), "alpha", f.t0);
  EXPECT_EQ(f.view.side.pending, "");
  // Opening again on the same row still replaces the peek and takes a higher number, which makes
  // the answer to `first` stale; it must not fill the lines.
  const uint64_t second = open_peek(f.view, f.row_of("alpha"), "alpha", f.t0);
  EXPECT_GT(second, first);
  EXPECT_FALSE(apply_peek_body(f.view, first, {"old"}));
  EXPECT_FALSE(f.view.overlays.peek.open->lines);

  // The pace counts from the opening at t0, and the limit is inclusive: 2999 ms is too early, 3 s
  // exactly is due.
  EXPECT_FALSE(peek_refresh_due(f.view, f.t0 + 2999ms));
  const auto due = peek_refresh_due(f.view, f.t0 + 3s);
  ASSERT_TRUE(due);
  // Openings and refreshes draw from one counter, so the refresh gets the number right after the
  // second opening.
  EXPECT_EQ(due->first, second + 1);
  EXPECT_EQ(due->second, "alpha");
  // One request in flight, however long its answer takes.
  EXPECT_FALSE(peek_refresh_due(f.view, f.t0 + 1h));
  // An answer to an older request is refused and must also leave the flag set, since the latest
  // request is still unanswered.
  EXPECT_FALSE(apply_peek_body(f.view, second, {"late"}));
  EXPECT_TRUE(f.view.overlays.peek.open->in_flight);
  EXPECT_TRUE(apply_peek_body(f.view, due->first, {"fresh"}));
  EXPECT_EQ(f.view.overlays.peek.open->lines, Strings{"fresh"});
  EXPECT_FALSE(f.view.overlays.peek.open->in_flight);
  // The next 3 seconds run from when the last request was sent, t0 + 3 s, and not from when its
  // body came: 5 s is too early and 6 s is due.
  EXPECT_FALSE(peek_refresh_due(f.view, f.t0 + 5s));
  EXPECT_TRUE(peek_refresh_due(f.view, f.t0 + 6s));

  // Half-typed sequences are left in both the sideline and the search field, because closing has
  // to clear the two of them.
  f.view.side.pending = "\x1b[";
  f.view.overlays.search = SearchField{};
  f.view.overlays.search->pending = "\x1b";
  clear_peek(f.view);
  EXPECT_EQ(f.view.side.pending, "");
  EXPECT_EQ(f.view.overlays.search->pending, "");
  // This is the number the refresh at 6 s was given, so it is the latest one; it is refused
  // because no peek is open any more.
  EXPECT_FALSE(apply_peek_body(f.view, due->first + 1, {"x"}));
  EXPECT_FALSE(peek_refresh_due(f.view, f.t0 + 1h));
}

// Each case opens a peek, swaps the agents and reanchors. The search goes below the old place
// first and above only when nothing is left below: without "b" the peek goes to "c", without the
// last row "c" it goes back to "b".
TEST(Peek, ReanchorAfterTheRowsChange) {
  struct Case {
    const char* name;
    Strings before;  // agent names, every one with a pane; "@2" puts one in workspace 2
    std::string peeked;
    Strings after;
    std::optional<std::string> moved_to;  // none: nothing to fetch
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"same agent stays", {"a", "b"}, "a", {"a", "b"}, std::nullopt, true},
      {"removed row moves to the next below", {"a", "b", "c"}, "b", {"a", "c"}, "c", true},
      {"last row removed moves to the nearest above", {"a", "b", "c"}, "c", {"a", "b"}, "b", true},
      {"removed row before another workspace moves into it", {"a", "b", "c@2"}, "b", {"a", "c@2"}, "c", true},
      {"only agents above left", {"a", "b@2"}, "b", {"a"}, "a", true},
      {"no agent left closes", {"a"}, "a", {}, std::nullopt, false},
  };
  const auto rows_of = [](const Strings& names) {
    std::vector<proto::AgentRow> rows;
    for (const auto& n : names) {
      // "c@2" becomes agent "c" in workspace 2 with pane 77; a plain "a" goes to workspace 1 with
      // pane 1.
      const auto at = n.find('@');
      rows.push_back(at == std::string::npos ? agent(n, 1) : agent(n.substr(0, at), 77, 2));
    }
    return rows;
  };
  for (const auto& c : cases) {
    Fixture f;
    f.set_agents(rows_of(c.before));
    open_peek(f.view, f.row_of(c.peeked), c.peeked, f.t0);
    f.set_agents(rows_of(c.after));
    const auto moved = peek_reanchor(f.view, f.t0);
    EXPECT_EQ(moved.has_value(), c.moved_to.has_value()) << c.name;
    // The mismatch above does not stop the test, so both sides are checked before either is
    // dereferenced.
    if (moved && c.moved_to) {
      EXPECT_EQ(moved->second, *c.moved_to) << c.name;
      // row_of reads the new layout here, so the returned row has to be the agent's place after
      // the change.
      EXPECT_EQ(moved->first, f.row_of(*c.moved_to)) << c.name;
    }
    EXPECT_EQ(f.view.overlays.peek.open.has_value(), c.stays_open) << c.name;
  }
}

// The row count stays the same and only the name on the peeked row differs, so the row number
// alone cannot show that a new fetch is needed.
TEST(Peek, ARowNowHoldingAnotherAgentIsFollowed) {
  Fixture f;
  f.set_agents({agent("a", 1), agent("b", 1)});
  open_peek(f.view, f.row_of("a"), "a", f.t0);
  f.set_agents({agent("z", 1), agent("b", 1)});
  const auto moved = peek_reanchor(f.view, f.t0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->second, "z");
}

TEST(Peek, APeekPastTheEndOfAShrunkListMovesToTheLastAgent) {
  Fixture f;
  f.set_agents({agent("a", 1), agent("b", 1)});
  // Valid rows end at size() - 1, so this index is past the end and the agent can only be found by
  // searching upwards.
  const size_t past = f.view.display_rows().size() + 2;
  open_peek(f.view, past, "gone", f.t0);
  const auto moved = peek_reanchor(f.view, f.t0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->second, "b");
  EXPECT_EQ(moved->first, f.row_of("b"));
  EXPECT_TRUE(f.view.overlays.peek.open);
}

TEST(Peek, NextAgentStepsOverOtherRows) {
  Fixture f;
  // The agents are in different workspaces, so a step from one to the other has to pass the header
  // of workspace 2.
  f.set_agents({agent("a", 1), agent("b", 77, 2)});
  const size_t a = f.row_of("a"), b = f.row_of("b");
  ASSERT_LT(a, b);
  EXPECT_EQ(peek_next_agent(f.view, a, +1), std::optional<size_t>(b));
  EXPECT_EQ(peek_next_agent(f.view, b, -1), std::optional<size_t>(a));
  // The search stops at either end and does not wrap round.
  EXPECT_FALSE(peek_next_agent(f.view, b, +1));
  EXPECT_FALSE(peek_next_agent(f.view, a, -1));
  // A start far past the last row is allowed when stepping back and gives the last agent.
  EXPECT_EQ(peek_next_agent(f.view, 1000, -1), std::optional<size_t>(b));
}

TEST(Peek, WorkspaceLines) {
  Fixture f;
  auto l = layout({agent("alpha", 1), agent("beta", std::nullopt), agent("gone", std::nullopt)});
  // An exited member reads "exited" in place of its state. alpha shows its badge and pane, while
  // beta, with neither, reads "idle" and has no pane part.
  l.agents[2].exited = true;
  l.agents[0].badge = proto::AgentBadge::blocked;
  EXPECT_EQ(squad_peek_lines(l, 1), (Strings{"origin  /work/proj", "tabs    2 · panes 1", "  main", "* tab 2",
                                            "members", "  alpha · blocked · pane 1", "  beta · idle",
                                            "  gone · exited"}));
  EXPECT_EQ(squad_peek_lines(l, 2), (Strings{"origin  /srv/ops", "tabs    1 · panes 1", "* deploy", "members none"}));
  EXPECT_EQ(squad_peek_lines(l, 9), Strings{"workspace is no longer here"});
}

TEST(Peek, AWorkspacePeekShowsItsLinesUnderItsName) {
  Fixture f;
  open_squad_peek(f.view, f.header_of(2), 2, f.t0);
  ASSERT_TRUE(f.view.overlays.peek.open);
  EXPECT_EQ(f.view.overlays.peek.open->name, "ops");
  // Nothing is asked of the server for a workspace.
  EXPECT_FALSE(peek_refresh_due(f.view, f.t0 + 1h));
  const auto layout = peek_overlay_layout(f.view, 0);
  ASSERT_TRUE(layout);
  // The laid out lines hold char32_t text, so they are encoded to UTF-8 before the searches for
  // narrow strings.
  std::string all;
  for (const auto& l : layout->lines) {
    for (char32_t c : l.text) text::append_utf8(all, c);
    all += '\n';
  }
  EXPECT_NE(all.find("ops"), std::string::npos) << all;
  EXPECT_NE(all.find("origin  /srv/ops"), std::string::npos) << all;
  EXPECT_NE(all.find("* deploy"), std::string::npos) << all;
  // "row gone" is what the agent lines say without a row; a workspace peek must not be built by
  // them.
  EXPECT_EQ(all.find("row gone"), std::string::npos) << all;

  // The workspace going away closes it.
  auto l = f.view.layout();
  // Drops "ops", the last workspace. alpha and beta are still listed, yet the peek closes instead
  // of moving to one of them as an agent peek would.
  l.workspaces.pop_back();
  f.view.set_layout(l);
  EXPECT_FALSE(peek_reanchor(f.view, f.t0));
  EXPECT_FALSE(f.view.overlays.peek.open);
}

// Takes off the padding so the expected lines can be written without it; differences in trailing
// spaces go unnoticed.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Builds the lines without a view. A `body` of nullopt stands for no answer yet and an empty one
// for an answer without lines. With `now` at 10'000 a test writes an age as 10'000 minus its
// seconds.
Strings lines_of(const proto::AgentRow& r, std::optional<Strings> body, std::optional<std::string> reply = {},
                 uint64_t now = 10'000) {
  PeekView p;
  p.name = r.name;
  p.lines = std::move(body);
  Strings out;
  for (auto& l : peek_overlay_lines(&r, p, reply, now)) {
    // Checks the lower bound only: a line wider than kPeekLineCols passes.
    EXPECT_GE(chrome::str_cols(l), kPeekLineCols) << l;
    out.push_back(trimmed(l));
  }
  return out;
}

TEST(Peek, AgentLines) {
  auto r = agent("alpha", 1);
  r.badge = proto::AgentBadge::working;
  r.account = "ops";
  // 125 s is two whole minutes and reads "2m"; the 7200 s since the start below read "2h".
  r.updated_at = 10'000 - 125;
  r.pr = 42;
  r.started_at = 10'000 - 7200;
  // Text from an agent must not reach the terminal as control codes. The tab here and the newline
  // in the prompt turn into spaces, while ESC and the BEL in the body turn into U+FFFD, which
  // leaves "[2J" as plain text.
  r.reason = "waiting\tfor \x1b[2Jreview";
  proto::AnswerablePrompt q;
  q.prompt = "Proceed?\nReally";
  q.options = {{"1", "Yes", {'1'}}, {"2", "No", {'2'}}};
  r.answerable = q;
  EXPECT_EQ(lines_of(r, Strings{"one", "two\x07"}),
            (Strings{" ● alpha  @ops · changed 2m ago · PR #42 · up 2h", "   waiting for \uFFFD[2Jreview", "",
                     "   Proceed? Really", "     1. Yes", "     2. No", "", " one", " two\uFFFD",
                     " j/k peek · digit answers · m reply · ⏎ attach · esc back"}));
}

TEST(Peek, AgentLinesWhileLoadingEmptyExitedAndReplying) {
  auto r = agent("alpha", 1);
  r.updated_at = 20'000;  // a clock behind the row floors at 0
  EXPECT_EQ(lines_of(r, std::nullopt),
            (Strings{" ○ alpha · changed 0s ago", "", "   loading…",
                     " j/k peek · digit answers · m reply · ⏎ attach · esc back"}));
  // Without an update time the header drops its "changed" part. An exited agent is offered respawn
  // in the hints, and neither answers nor attach.
  r.updated_at.reset();
  r.exited = true;
  EXPECT_EQ(lines_of(r, Strings{}),
            (Strings{" ✗ alpha", "", "   no activity yet", " j/k peek · m reply · r respawn · esc back"}));
  // A reply being typed takes the place of the hint line, so it is the last line.
  EXPECT_EQ(lines_of(r, Strings{}, "hi there").back(), " reply: hi there_ (⏎ send · esc cancel)");
  PeekView gone;
  EXPECT_EQ(peek_overlay_lines(nullptr, gone, std::nullopt, 0).size(), 1u);
  EXPECT_EQ(trimmed(peek_overlay_lines(nullptr, gone, std::nullopt, 0)[0]), " peek · row gone");
}

TEST(Peek, GlyphByState) {
  using B = proto::AgentBadge;
  struct Case {
    std::optional<B> badge;
    bool exited, unmeasured, seen, running;
    std::string glyph;
  };
  // The order of precedence: unmeasured beats exited, exited beats the badge, a done badge depends
  // on whether it was seen, and without a badge a running pane decides.
  const std::vector<Case> cases = {
      {std::nullopt, true, true, false, false, "?"}, {B::working, true, false, false, false, "✗"},
      {B::working, false, false, false, false, "●"}, {B::blocked, false, false, false, false, "▲"},
      {B::done, false, false, true, false, "○"},     {B::done, false, false, false, false, "✓"},
      {std::nullopt, false, false, false, true, "●"}, {std::nullopt, false, false, false, false, "○"},
  };
  for (const auto& c : cases) {
    auto r = agent("a", 1);
    r.badge = c.badge;
    r.exited = c.exited;
    r.unmeasured = c.unmeasured;
    r.seen = c.seen;
    if (c.running) r.pane_activity = proto::PaneActivity::running;
    EXPECT_EQ(lines_of(r, Strings{})[0], " " + c.glyph + " a") << c.glyph;
  }
}

TEST(Peek, ComposedScreenShowsTheOpenPeek) {
  Fixture f;
  open_peek(f.view, f.row_of("beta"), "beta", f.t0);
  // The slot holds the number of the request just made, so this body counts as the latest answer.
  ASSERT_TRUE(apply_peek_body(f.view, f.view.overlays.peek.open->seq, {"compiling crate"}));
  const auto grid = f.view.compose_at(f.t0);
  std::string screen;
  for (size_t i = 0; i < grid.cells.size(); ++i) {
    // A break before each row keeps a match from running across two rows. Cells holding 0 are
    // written as spaces, so no NUL ends up in the text.
    if (i % grid.cols == 0) screen += '\n';
    text::append_utf8(screen, grid.cells[i].c == 0 ? U' ' : grid.cells[i].c);
  }
  EXPECT_NE(screen.find(" compiling crate"), std::string::npos) << screen;
  EXPECT_NE(screen.find("beta"), std::string::npos);
  // The peek's own hints say "esc back", so this text comes from outside its lines.
  EXPECT_NE(screen.find("esc close"), std::string::npos) << screen;
  clear_peek(f.view);
  // Composed again at the same time point, so the closed peek is what differs.
  const auto closed = f.view.compose_at(f.t0);
  std::string after;
  for (const auto& c : closed.cells) text::append_utf8(after, c.c == 0 ? U' ' : c.c);
  EXPECT_EQ(after.find("compiling crate"), std::string::npos);
}

}  // namespace
}  // namespace jiv::client::peek_test
