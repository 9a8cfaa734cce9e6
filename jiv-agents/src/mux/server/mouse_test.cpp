// The Core's own mouse handling (selection, copy, links, scrollback), the
// reports forwarded to a program that tracks the mouse, search and command
// blocks, with real pane children whose input lands in a file.
#include <gtest/gtest.h>

#include <thread>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server::mouse_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::MouseButton;
using proto::ServerVariant;
using Kind = proto::MouseKind::Kind;
using jiv::testing::read_file;
using jiv::testing::tree;

// Wheel events carry the default Left too; the wheel branches never look at the button.
proto::MouseEvent ev(Kind k, uint16_t row, uint16_t col, MouseButton b = MouseButton::Left) {
  return proto::MouseEvent{row, col, proto::MouseKind{k, b}};
}

// Tests call the Core directly, so its state and the outboxes can be checked right after a call.
// Only bytes written to a pane's child arrive later, which is why checks on typed() that expect
// new input wait with eventually().
struct Rig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;
  fs::path input = tree() / "pane.in";

  // A pane whose program writes nothing and keeps every byte it is sent.
  uint64_t pane(uint64_t id) {
    const fs::path ready = tree() / ("ready." + std::to_string(id));
    // Raw mode keeps the terminal driver from altering carriage returns and escapes on their way
    // to the file. The ready file is made only after stty has run, so a test that waits for it
    // cannot send bytes too early.
    const std::string script =
        "stty raw -echo; : > '" + ready.string() + "'; exec cat > '" + input.string() + "." + std::to_string(id) + "'";
    auto child =
        mux_pty::LocalPty::spawn_cmd_with_permit({"sh", "-c", script}, 24, 80, std::nullopt, "dev", id, channels, {});
    EXPECT_TRUE(child);
    EXPECT_TRUE(core.register_pane(id, std::make_unique<mux_pty::PtyShell>(std::move(*child)), 24, 80, ""));
    // Each pane gets a workspace of its own, all under the same path. The hover test relies on
    // this to have a pane outside the client's view.
    core.add_workspace("/r", id);
    EXPECT_TRUE(jiv::testing::eventually([&] { return fs::exists(ready); }));
    return id;
  }
  std::string typed(uint64_t id) const { return read_file(input.string() + "." + std::to_string(id)); }
  // The outbox already holds what attaching produced, so tests usually drain it once before the
  // step they check.
  std::shared_ptr<Outbox> attach(uint64_t client) {
    auto box = std::make_shared<Outbox>();
    core.handle_msg(msg::Attach{"/r", "/r", box, client, 24, 80});
    return box;
  }
  // What the pane's program would have printed.
  void show(uint64_t id, const std::string& text) {
    // The text goes through the Core's output path without touching the child, so the pane's
    // terminal has it when show() returns and typed() stays free of it.
    mux_pty::OutputQueue queue(16);
    (void)queue.offer({id, {mux_pty::PaneChunk::Output, text}});
    (void)core.drain_pty_output(queue, std::nullopt);
  }
};

// Messages and frames are kept apart: order holds within each list, but not between the two.
struct Seen {
  std::vector<proto::ServerMsg> messages;
  std::vector<proto::Frame> frames;
  std::vector<std::string> texts(ServerVariant v, const char* key) const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.variant == v) out.push_back(std::get<std::string>(m.get(key)->data));
    return out;
  }
};

// Empties the outbox, so a second call returns only what was sent since the first. Tests use this
// to check one step at a time.
Seen take(Outbox& box) {
  Seen s;
  for (;;) {
    auto step = box.next();
    if (step.kind == Outbox::Step::Kind::message)
      s.messages.push_back(step.msg);
    else if (step.kind == Outbox::Step::Kind::frame)
      s.frames.push_back(step.frame);
    else
      return s;
  }
}

// Mode 1000 asks for clicks and 1006 for the SGR form; program_takes_mouse needs both kinds.
// Neither asks for drags or plain motion, so those events are not forwarded under it.
const char* kTracking = "\x1b[?1000h\x1b[?1006h";

TEST(MuxCoreMouse, AClickOnAWebLinkOpensItOnThatClient) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  auto other = rig.attach(8);
  rig.show(1, "see https://example.com/a?b=1 here\r\nplain words\r\n");
  (void)take(*box), (void)take(*other);
  // The link starts at column 4, so column 10 is well inside it.
  rig.core.mouse(7, 1, ev(Kind::Press, 0, 10));
  rig.core.mouse(7, 1, ev(Kind::Release, 0, 10));
  EXPECT_EQ(take(*box).texts(ServerVariant::OpenLink, "url"), std::vector<std::string>{"https://example.com/a?b=1"});
  // Client 8 is attached to the same workspace, yet a click opens links only for the client that
  // made it.
  EXPECT_TRUE(take(*other).texts(ServerVariant::OpenLink, "url").empty());
  rig.core.mouse(7, 1, ev(Kind::Press, 1, 2));
  rig.core.mouse(7, 1, ev(Kind::Release, 1, 2));
  EXPECT_TRUE(take(*box).texts(ServerVariant::OpenLink, "url").empty()) << "no link under plain words";
  // Columns 10 and 11 lie in the same link, so only the exact cell comparison keeps this from
  // opening.
  rig.core.mouse(7, 1, ev(Kind::Press, 0, 10));
  rig.core.mouse(7, 1, ev(Kind::Release, 0, 11));
  EXPECT_TRUE(take(*box).texts(ServerVariant::OpenLink, "url").empty()) << "press and release on different cells";
  rig.core.mouse(7, 99, ev(Kind::Press, 0, 10));  // no such pane: ignored
  EXPECT_TRUE(take(*box).messages.empty());
}

TEST(MuxCoreMouse, OnlyOpenableTargetsReachTheClient) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  (void)take(*box);
  const std::vector<std::string> accepted = {"https://x.org/", "jiv-file:/tmp/notes.txt:12", "jiv-handle:bob",
                                             "jiv-sender:ann-2", "jiv-message:jvmail-0123456789ab"};
  // Each of these fails in its own way: a plain file scheme, a path that is not absolute, an empty
  // handle, a scheme that is not accepted, and a message id unlike the accepted one.
  const std::vector<std::string> dropped = {"file:///etc/passwd", "jiv-file:relative", "jiv-handle:", "ftp://x.org/",
                                            "jiv-message:jvmail-xyz"};
  for (const auto& t : accepted) rig.core.send_open_link(7, t);
  for (const auto& t : dropped) rig.core.send_open_link(7, t);
  // Client 99 never attached; the call must do no harm and must not reach client 7 instead.
  rig.core.send_open_link(99, "https://x.org/");
  EXPECT_EQ(take(*box).texts(ServerVariant::OpenLink, "url"), accepted);
}

TEST(MuxCoreMouse, AFileNamedOnScreenOpensAsAJivFileLink) {
  Rig rig;
  rig.pane(1);
  const fs::path file = tree() / "notes.txt";
  jiv::testing::write_file(file, "x");
  auto box = rig.attach(7);
  rig.show(1, "open " + file.string() + " now\r\n");
  (void)take(*box);
  // The path begins at column 5, after "open ", so column 7 falls inside it.
  rig.core.mouse(7, 1, ev(Kind::Press, 0, 7));
  rig.core.mouse(7, 1, ev(Kind::Release, 0, 7));
  EXPECT_EQ(take(*box).texts(ServerVariant::OpenLink, "url"), std::vector<std::string>{"jiv-file:" + file.string()});
}

TEST(MuxCoreMouse, DraggingCopiesAndKeepsTheSelectionAClickClearsIt) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  rig.show(1, "alpha beta\r\ngamma\r\n");
  (void)take(*box);
  // Column 6 is the b of "beta" and column 2 of the next row is the first m of "gamma". Both end
  // cells belong to the selection, which gives "beta", a line break and "gam".
  rig.core.mouse(7, 1, ev(Kind::Press, 0, 6));
  rig.core.mouse(7, 1, ev(Kind::Drag, 1, 2));
  rig.core.mouse(7, 1, ev(Kind::Release, 1, 2));
  auto seen = take(*box);
  EXPECT_EQ(seen.texts(ServerVariant::Copy, "text"), std::vector<std::string>{"beta\ngam"});
  // Cell 6 is row 0, column 6, where the drag began.
  const auto& frame = rig.core.panes().at(1).terminal->frame();
  EXPECT_TRUE(frame.cells[6].flags & proto::cell_flags::selected) << "the copied selection stays visible";

  // The press replaces the old selection with an empty one and the release clears that, so the
  // last frame must show no selected cell at all.
  rig.core.mouse(7, 1, ev(Kind::Press, 1, 0));
  rig.core.mouse(7, 1, ev(Kind::Release, 1, 0));
  seen = take(*box);
  EXPECT_TRUE(seen.texts(ServerVariant::Copy, "text").empty()) << "a click copies nothing";
  ASSERT_FALSE(seen.frames.empty());
  for (const auto& c : seen.frames.back().cells) EXPECT_FALSE(c.flags & proto::cell_flags::selected);
  rig.core.mouse(7, 1, ev(Kind::Drag, 0, 3));  // no press before it
  EXPECT_EQ(rig.core.panes().at(1).terminal->selection_state(), vt::Pane::SelectionState::None);
}

TEST(MuxCoreMouse, ATrackingProgramGetsPressAndReleaseReportsButNotAJivTokenClick) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  rig.show(1, std::string(kTracking) + "ask @bob-2 now\r\n");
  (void)take(*box);
  ASSERT_TRUE(Core::program_takes_mouse(rig.core.panes().at(1).terminal->modes()));
  // Makes sure the cell used next holds no token; otherwise the press would be withheld and no
  // report would come.
  ASSERT_FALSE(rig.core.claim_jiv_token_click(1, 2, 4));
  rig.core.mouse(7, 1, ev(Kind::Press, 2, 4));
  rig.core.mouse(7, 1, ev(Kind::Release, 2, 4));
  // Row 2, column 4 becomes 5;3, column first and counted from one.
  const std::string click = "\x1b[<0;5;3M\x1b[<0;5;3m";
  ASSERT_TRUE(jiv::testing::eventually([&] { return rig.typed(1).size() >= click.size(); })) << rig.typed(1);
  EXPECT_EQ(rig.typed(1), click);

  // The token @bob-2 starts at column 4, so column 6 is inside it. Its press is withheld, and the
  // release on the same cell opens the handle.
  rig.core.mouse(7, 1, ev(Kind::Press, 0, 6));
  rig.core.mouse(7, 1, ev(Kind::Release, 0, 6));
  EXPECT_EQ(take(*box).texts(ServerVariant::OpenLink, "url"), std::vector<std::string>{"jiv-handle:bob-2"});
  // The press on the token was held back: a drag from it hands it over first.
  rig.core.mouse(7, 1, ev(Kind::Press, 0, 6));
  rig.core.mouse(7, 1, ev(Kind::Drag, 0, 8));  // no drag tracking asked for: ignored
  // The right press discards the withheld one and is itself reported. It also serves as a marker:
  // input reaches the child in order, so finding it directly after the first click proves that the
  // token click and the ignored drag wrote nothing.
  rig.core.mouse(7, 1, ev(Kind::Press, 1, 0, MouseButton::Right));
  // Button code 2, then column 0 and row 1, each raised by one.
  const std::string right = "\x1b[<2;1;2M";
  ASSERT_TRUE(jiv::testing::eventually([&] { return rig.typed(1).size() >= click.size() + right.size(); }));
  EXPECT_EQ(rig.typed(1), click + right) << "the token click never reached the program";
}

// The wheel gate's clock in the test below: it moves only when the test moves it.
std::chrono::steady_clock::time_point g_wheel_now{};
// Reading this clock does not advance it, so a slow run cannot push ticks out of their window.
std::chrono::steady_clock::time_point still_wheel_clock() { return g_wheel_now; }

TEST(MuxCoreMouse, AWheelBurstReachesATrackingProgramAsTwelveReports) {
  Rig rig;
  rig.core.set_wheel_clock(&still_wheel_clock);
  rig.pane(1);
  rig.attach(7);
  rig.show(1, kTracking);
  // Twelve of these twenty pass and eight are dropped.
  for (int i = 0; i < 20; ++i) rig.core.mouse(7, 1, ev(Kind::WheelUp, 0, 0));
  rig.core.mouse(7, 1, ev(Kind::WheelDown, 0, 0));  // another kind starts a new burst
  // Turning back up opens a new burst at count 1, with its window starting at the present clock
  // value.
  rig.core.mouse(7, 1, ev(Kind::WheelUp, 0, 0));
  g_wheel_now += std::chrono::milliseconds(99);
  // 99 ms is still below the limit of 100, so this is tick 2 of that burst.
  rig.core.mouse(7, 1, ev(Kind::WheelUp, 0, 0));  // the same burst, still within its window
  // These would be ticks 3 to 13. Ten pass and the last is dropped, which makes twelve for the
  // burst.
  for (int i = 0; i < 11; ++i) rig.core.mouse(7, 1, ev(Kind::WheelUp, 0, 0));  // its twelfth is the last
  // The clock now stands 199 ms after the burst began, so the next tick is let through at count 1.
  g_wheel_now += std::chrono::milliseconds(100);
  rig.core.mouse(7, 1, ev(Kind::WheelUp, 0, 0));  // past the window: a burst of its own
  const std::string up = "\x1b[<64;1;1M", down = "\x1b[<65;1;1M";
  // Twelve up, one down, twelve up for the second burst and one for the last. Comparing the whole
  // string checks the order as well as the number.
  std::string want;
  for (int i = 0; i < 12; ++i) want += up;
  want += down;
  for (int i = 0; i < 12; ++i) want += up;
  want += up;
  ASSERT_TRUE(jiv::testing::eventually([&] { return rig.typed(1).size() >= want.size(); }));
  EXPECT_EQ(rig.typed(1), want);
}

TEST(MuxCoreMouse, TheWheelScrollsAPlainPanesHistoryWithinItsBounds) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  rig.core.mouse(7, 1, ev(Kind::WheelUp, 3, 3));
  EXPECT_EQ(rig.core.panes().at(1).terminal->display_offset(), 0u) << "no history: the offset stays";
  std::string lines;
  // Thirty lines and the empty one holding the cursor do not fit in 24 rows, so the first ones
  // move into history.
  for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + "\r\n";
  rig.show(1, lines);
  const uint32_t history = rig.core.panes().at(1).terminal->history();
  ASSERT_GT(history, 2u);
  // Five ticks more than there is history, to show that the offset stops at the oldest line.
  for (uint32_t i = 0; i < history + 5; ++i) rig.core.mouse(7, 1, ev(Kind::WheelUp, 3, 3));
  EXPECT_EQ(rig.core.panes().at(1).terminal->display_offset(), history);
  rig.core.mouse(7, 1, ev(Kind::WheelDown, 3, 3));
  EXPECT_EQ(rig.core.panes().at(1).terminal->display_offset(), history - 1);
  // Scrolling down stops at offset 0, the live screen, however large the step.
  EXPECT_EQ(rig.core.scroll_tick(1, -1000), 0u);
  EXPECT_FALSE(take(*box).frames.empty());
}

TEST(MuxCoreMouse, LinkHoverAnswersTheSpanOnlyWhereTheServerTakesTheMouse) {
  Rig rig;
  rig.pane(1);
  rig.pane(2);
  auto box = rig.attach(7);
  rig.show(1, "go https://a.io now\r\n");
  (void)take(*box);
  // The answer lists the cells of the link, so its size tells a found span from an empty answer.
  auto cells_of = [&](const proto::ServerMsg& m) { return std::get<proto::List>(m.get("cells")->data).items.size(); };
  std::vector<std::pair<uint64_t, size_t>> got;
  auto hovers = [&] {
    for (const auto& m : take(*box).messages)
      if (m.variant == ServerVariant::LinkHover) got.emplace_back(std::get<uint64_t>(m.get("seq")->data), cells_of(m));
  };
  // The link covers columns 3 to 14, twelve cells, and column 5 is one of them.
  rig.core.link_hover(7, 1, 0, 5, 41);
  rig.core.link_hover(7, 1, 3, 5, 42);  // no link there
  rig.core.link_hover(7, 2, 0, 5, 43);  // in another workspace: not in this client's view
  hovers();
  // Tracking is turned on with the link still on screen, so the empty answer to 44 can come only
  // from the program owning the mouse.
  rig.show(1, kTracking);
  rig.core.link_hover(7, 1, 0, 5, 44);  // the program takes the mouse now
  rig.core.link_hover(99, 1, 0, 5, 45);
  hovers();
  // A hover that finds nothing is still answered, with its own sequence number and no cells. The
  // request of client 99, which never attached, brings nothing to client 7.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, size_t>>{{41, 12}, {42, 0}, {43, 0}, {44, 0}}));
}

TEST(MuxCoreMouse, SearchAndBlockNotices) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  (void)take(*box);
  // An empty query answers "0 of 0" and starts no search, which is why the step after it is told
  // there is none.
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Open, "", {}});
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Step, "", proto::BlockDir::Next});
  rig.core.search_nav(7, 9, {Core::SearchNav::Op::Open, "x", {}});
  rig.core.block_nav(7, 1, Core::BlockOp::Jump, proto::BlockDir::Prev);
  rig.core.block_nav(7, 1, Core::BlockOp::Select, proto::BlockDir::Prev);
  rig.core.block_nav(7, 9, Core::BlockOp::Rerun);
  // Unlike Jump and Select, a rerun in a pane without blocks complains about the missing command.
  rig.core.block_nav(7, 1, Core::BlockOp::Rerun);
  const auto seen = take(*box);
  std::vector<std::string> results;
  for (const auto& m : seen.messages)
    if (m.variant == ServerVariant::SearchResult)
      results.push_back(std::to_string(std::get<uint64_t>(m.get("total")->data)) + " of " +
                        std::to_string(std::get<uint64_t>(m.get("current")->data)));
  EXPECT_EQ(results, std::vector<std::string>{"0 of 0"});
  // The notices come in the order of the calls. Pane 9 does not exist, and both search and block
  // calls say so instead of staying silent.
  EXPECT_EQ(seen.texts(ServerVariant::Notice, "text"),
            (std::vector<std::string>{"no active search", "pane not found", "no command blocks", "no command blocks",
                                      "pane not found", "block has no command to rerun"}));
}

TEST(MuxCoreMouse, ASearchFindsAndStepsThroughMatches) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  rig.show(1, "one needle\r\ntwo\r\nneedle three\r\n");
  (void)take(*box);
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Open, "needle", {}});
  // With two matches, Next must land on the second and Prev must come back to the first.
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Step, "", proto::BlockDir::Next});
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Step, "", proto::BlockDir::Prev});
  // Clearing sends no result of its own, so only the opening and the two steps count towards the
  // three expected below.
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Clear, "", {}});
  rig.core.search_nav(7, 1, {Core::SearchNav::Op::Step, "", proto::BlockDir::Prev});
  const auto seen = take(*box);
  std::vector<std::pair<uint64_t, uint64_t>> results;
  for (const auto& m : seen.messages)
    if (m.variant == ServerVariant::SearchResult)
      results.emplace_back(std::get<uint64_t>(m.get("total")->data), std::get<uint64_t>(m.get("current")->data));
  ASSERT_EQ(results.size(), 3u);
  // Only the total is checked for the opening; which match it starts on is left open.
  EXPECT_EQ(results[0].first, 2u);
  EXPECT_EQ(results[1], (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_EQ(results[2], (std::pair<uint64_t, uint64_t>{2, 1}));
  EXPECT_EQ(seen.texts(ServerVariant::Notice, "text"), std::vector<std::string>{"no active search"});
}

TEST(MuxCoreMouse, ARerunWaitsForTheAgentAndTypesTheLastCommandAgain) {
  Rig rig;
  rig.pane(1);
  auto box = rig.attach(7);
  // The OSC 133 marks split the text: A starts the prompt, B the typed command, C its output, and
  // D ends it with the exit status. The command to rerun is what stands between B and C, here
  // "make test". The closing A shows a new prompt.
  rig.show(1, "\x1b]133;A\x07$ \x1b]133;B\x07make test\x1b]133;C\x07\r\nok\r\n\x1b]133;D;0\x07\x1b]133;A\x07$ ");
  ASSERT_EQ(rig.core.panes().at(1).terminal->blocks().size(), 1u);
  (void)take(*box);
  // Builds a single agent row bound to pane 1 of session dev, with the given state.
  auto row = [](const char* state) {
    auto rows =
        mux_agents::derive_rows_counted(std::string(R"({"agents":[{"name":"w","mux":{"session":"dev","pane_id":1},)") +
                                            R"("inside_leg":{"state":")" + state + R"("}}]})",
                                        0);
    return rows->rows;
  };
  rig.core.set_agent_rows(row("working"));
  rig.core.block_nav(7, 1, Core::BlockOp::Rerun);
  rig.core.set_agent_rows(row("other"));
  rig.core.block_nav(7, 1, Core::BlockOp::Rerun);
  // The claim names this test's own process, which is certainly alive. The state "done" does not
  // block a rerun, so the claim alone causes the third refusal.
  rig.core.pane_claims()[1] = static_cast<int32_t>(::getpid());
  rig.core.set_agent_rows(row("done"));
  rig.core.block_nav(7, 1, Core::BlockOp::Rerun);
  EXPECT_EQ(
      take(*box).texts(ServerVariant::Notice, "text"),
      (std::vector<std::string>{"pane busy - rerun blocked", "pane state unknown - rerun blocked", "busy: relay"}));
  // None of the three refused reruns may have typed anything into the pane.
  EXPECT_EQ(rig.typed(1), "");
  // A holder that has exited no longer holds the pane.
  pid_t gone = ::fork();
  // The child leaves by _exit so that it runs none of the test's cleanup. The parent then waits
  // for it, because an exited child keeps its process id until it is reaped.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  rig.core.pane_claims()[1] = gone;
  rig.core.block_nav(7, 1, Core::BlockOp::Rerun);
  // The rerun also removes the dead holder's claim instead of merely ignoring it.
  EXPECT_FALSE(rig.core.pane_claims().count(1));
  // "make test" is nine bytes and the carriage return that submits it is the tenth.
  ASSERT_TRUE(jiv::testing::eventually([&] { return rig.typed(1).size() >= 10; }));
  EXPECT_EQ(rig.typed(1), "make test\r");
}

TEST(MuxCoreMouse, PaneInfosBindOnlyAPaneClaimedByOneRow) {
  Rig rig;
  rig.pane(1);
  rig.pane(2);
  // Only pane 1 gets a prompt mark, which sets it apart from pane 2 in the pristine checks below.
  rig.show(1, "\x1b]133;A\x07$ ");
  auto rows = mux_agents::derive_rows_counted(R"({"agents":[
    {"name":"a","harness_session_id":"ha","mux":{"session":"dev","pane_id":1}},
    {"name":"b","harness_session_id":"hb","mux":{"session":"dev","pane_id":1}},
    {"name":"c","jiv_id":"j-c","harness_session_id":"hc","predecessor_session_ids":["p1"],"mux":{"session":"dev","pane_id":2}}]})",
                                              0);
  ASSERT_TRUE(rows);
  const auto infos = rig.core.pane_infos_with_agents(rows->rows);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].pane_id, 1u);
  EXPECT_FALSE(infos[0].harness_session_id) << "two rows claim pane 1";
  EXPECT_TRUE(infos[0].pristine_idle_shell) << "a shell that has only shown its prompt";
  EXPECT_FALSE(infos[0].shell_idle);
  EXPECT_EQ(infos[0].tab_ordinal, 1u);
  // No directory was given when the pane was registered, so this one comes from its workspace.
  EXPECT_EQ(infos[0].cwd, "/r");
  // Pane 2 is named by row c alone, so all of that row's ids are carried over, the earlier session
  // ids included.
  EXPECT_EQ(infos[1].harness_session_id, "hc");
  EXPECT_EQ(infos[1].jiv_id, "j-c");
  EXPECT_EQ(infos[1].predecessor_session_ids, std::vector<std::string>{"p1"});
  EXPECT_FALSE(infos[1].pristine_idle_shell) << "no prompt marks seen";
}

}  // namespace
}  // namespace jiv::mux_server::mouse_testing
