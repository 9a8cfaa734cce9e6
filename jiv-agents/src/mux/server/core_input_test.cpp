// The Core's client messages with real pane children: keystrokes for the focused
// pane, guarded input, prompt answers, what a watching client may not do, and
// every way a pane closes with the rows it leaves in the journal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "mux/journal/journal.h"
#include "mux/records/checks.h"
#include "mux/server/core.h"
#include "mux/server/pane_close.h"
#include "mux/tree/ops.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server::input_rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::testing::read_file;
using jiv::testing::tree;
using proto::ServerVariant;

// A Core driven straight from the test thread, with real child processes behind its panes. No
// server loop runs here, so messages take effect inside handle_msg, while child output waits in
// channels.output until a test drains it. published comes before core because core's initializer
// reads it.
struct InputRig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;

  // Spawns the script on a 24x80 terminal and registers it, but puts it in no tab; pane, split and
  // tab each do that in their own way. A failed ASSERT leaves this function alone, so the caller
  // still carries on after it.
  void start(uint64_t id, const std::string& script) {
    auto child =
        mux_pty::LocalPty::spawn_cmd_with_permit({"sh", "-c", script}, 24, 80, std::nullopt, "dev", id, channels, {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(core.register_pane(id, std::make_unique<mux_pty::PtyShell>(std::move(*child)), 24, 80, ""));
  }
  // Gives each pane a workspace of its own under origin. The returned workspace id is what tests
  // later pass as a squad id.
  uint64_t pane(uint64_t id, const std::string& script, const std::string& origin) {
    start(id, script);
    return core.add_workspace(origin, id);
  }
  // A second pane split beside `next_to` in its tab.
  void split(uint64_t id, uint64_t next_to, const std::string& script) {
    start(id, script);
    // The lookup yields the squad id and the index of the tab within it, so next_to must already
    // be in a layout. The rectangle below matches the 24x80 the children are spawned with.
    auto where = core.workspaces().find_pane(next_to);
    ASSERT_TRUE(where);
    auto& tab = core.workspaces().squad(where->first)->tabs[where->second];
    ASSERT_TRUE(tree::split_at(tab.root, tree::Rect{0, 0, 24, 80}, next_to, tree::Dir::Right, id));
  }
  // A pane in a new tab of `squad`.
  uint64_t tab(uint64_t id, uint64_t squad_id, const std::string& script) {
    start(id, script);
    tree::Tab t;
    t.root = tree::Node::leaf(id);
    t.id = core.next_tab_id();
    t.focus = id;
    // The tab is appended without becoming active; a test that wants it viewed sets active_tab or
    // the client's view itself.
    core.workspaces().squad(squad_id)->tabs.push_back(t);
    return t.id;
  }
  // Attaches a client and keeps a shared hold on its outbox so the test can read what the Core
  // sent. Zero rows and columns make it a watching client. Attaching can itself queue output, so
  // tests drain the box before the step they measure.
  std::shared_ptr<Outbox> attach(uint64_t client, uint16_t rows, uint16_t cols, const std::string& key) {
    auto box = std::make_shared<Outbox>();
    core.handle_msg(msg::Attach{key, key, box, client, rows, cols});
    return box;
  }
  // The screen as plain text. at() throws when the pane has already been dropped, so use it on
  // panes that still exist.
  std::string screen(uint64_t pane) { return vt::frame_text(core.panes().at(pane).terminal->frame()); }
  // Drains output until the pane's screen holds `text`.
  bool shows(uint64_t pane, const std::string& text) {
    // Output is pumped inside the poll because nothing else in the rig moves it from the channel
    // to the terminal. The match is on the whole screen, so text echoed by the terminal counts as
    // well as text printed by the program.
    return jiv::testing::eventually([&] {
      (void)core.drain_pty_output(*channels.output, std::nullopt);
      return screen(pane).find(text) != std::string::npos;
    });
  }
};

// What one drain of an outbox delivered: messages in order, and frames just as a number, since the
// tests care how many went out and not what they held.
struct Seen {
  std::vector<proto::ServerMsg> messages;
  size_t frames = 0;
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.variant == ServerVariant::Notice) out.push_back(std::get<std::string>(m.fields.at(0).data));
    return out;
  }
  size_t count(ServerVariant v) const {
    size_t n = 0;
    // The comparison is a bool added as 0 or 1.
    for (const auto& m : messages) n += m.variant == v;
    return n;
  }
};

// Empties the outbox until it has nothing ready or says goodbye. Counts therefore cover just what
// was queued since the previous drain, which is why tests discard a drain before the action under
// test.
Seen drain(Outbox& box) {
  Seen s;
  for (;;) {
    auto step = box.next();
    if (step.kind == Outbox::Step::Kind::message)
      s.messages.push_back(step.msg);
    else if (step.kind == Outbox::Step::Kind::frame)
      ++s.frames;
    else if (step.kind == Outbox::Step::Kind::bye) {
      s.frames += step.batch.size();  // what was still owed goes out before the goodbye
      // The goodbye is kept as a message too, so count(ServerVariant::Bye) can find it.
      s.messages.push_back(step.msg);
      return s;
    } else
      return s;
  }
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

msg::Input input(uint64_t client, std::string_view s) { return msg::Input{client, bytes(s)}; }

// A process that has already ended and been reaped: its pid proves nothing alive.
int32_t ended_pid() {
  pid_t p = ::fork();
  // _exit ends the forked copy at once, without running the test program's exit handlers or
  // flushing its copied buffers. The parent then reaps it, because an unreaped child would still
  // hold its pid and look present to a signal probe.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(MuxCoreInput, KeysReachTheFocusedPaneAndReturnAScrolledViewToTheBottom) {
  InputRig rig;
  rig.pane(1, "seq 1 60; exec cat", "/r");
  auto box = rig.attach(1, 24, 80, "/r");
  ASSERT_TRUE(rig.shows(1, "60"));
  // Sixty lines on a screen of at most 24 rows leave enough history to scroll back by ten.
  rig.core.panes().at(1).terminal->scroll_lines(10);
  ASSERT_EQ(rig.core.panes().at(1).terminal->display_offset(), 10u);
  (void)drain(*box);
  // The offset is checked right after this call with no output drained in between, so it is the
  // key itself that returns the view, not the echo arriving later.
  rig.core.handle_msg(input(1, "typed-here\r"));
  EXPECT_EQ(rig.core.panes().at(1).terminal->display_offset(), 0u) << "the first key returns to the live screen";
  EXPECT_GE(drain(*box).frames, 1u) << "the live screen is handed out";
  EXPECT_TRUE(rig.shows(1, "typed-here"));
}

// Sends a watching client's keys, close command, guarded input, mouse press, hover and resize,
// then checks which of them left a trace. A sized client repeats the close at the end to show that
// the message itself works.
TEST(MuxCoreInput, AWatchingClientActsOnNothingButItsSizeStaysNone) {
  InputRig rig;
  rig.pane(1, "exec cat", "/r");
  // Zero rows and zero columns are what make client 7 a watcher.
  auto watcher = rig.attach(7, 0, 0, "/r");
  (void)drain(*watcher);
  rig.core.handle_msg(input(7, "never"));
  proto::Command close{proto::CommandVariant::ClosePane, {}};
  rig.core.handle_msg(msg::Forwarded{7, proto::ClientMsg{proto::ClientVariant::Command, {proto::nested(close)}}});
  // The guarded input gets no PaneInputResult at all, not even a refusal, although the empty
  // registry would earn a sized client an error.
  rig.core.handle_msg(msg::PaneInput{7, proto::PaneInputRequest{1, 1, "x", bytes("never")},
                                     std::make_shared<const GuardReading>(std::vector<mux_agents::RegistryAgent>{})});
  proto::MouseEvent press{0, 0, proto::MouseKind{proto::MouseKind::Kind::Press, proto::MouseButton::Left}};
  rig.core.handle_msg(msg::Forwarded{7, proto::ClientMsg{proto::ClientVariant::Mouse, {uint64_t{1}, press}}});
  rig.core.handle_msg(msg::Forwarded{
      7, proto::ClientMsg{proto::ClientVariant::LinkHover, {uint64_t{1}, uint64_t{0}, uint64_t{0}, uint64_t{5}}}});
  rig.core.handle_msg(msg::Resize{7, 30, 100});
  // clients() is indexed by position, so at(0) is client 7. The 30x100 resize leaves its size at
  // 0x0, which keeps it a watcher.
  EXPECT_EQ(rig.core.clients().at(0).rows, 0u);
  EXPECT_EQ(rig.core.clients().at(0).cols, 0u);
  const Seen seen = drain(*watcher);
  EXPECT_TRUE(seen.notices().empty());
  EXPECT_EQ(seen.count(ServerVariant::PaneInputResult), 0u);
  EXPECT_EQ(seen.count(ServerVariant::Layout), 1u) << "the resize still pushes the layout";
  EXPECT_EQ(seen.count(ServerVariant::LinkHover), 1u) << "a hover is answered";
  EXPECT_FALSE(rig.core.clients().at(0).press) << "the press started no selection";
  // Absence can't be polled for, so the test gives the terminal time to echo anything that was
  // typed, then drains it before looking at the screen.
  std::this_thread::sleep_for(200ms);
  (void)rig.core.drain_pty_output(*rig.channels.output, std::nullopt);
  EXPECT_EQ(rig.screen(1).find("never"), std::string::npos);

  auto sized = rig.attach(8, 24, 80, "/r");
  (void)drain(*sized);
  rig.core.handle_msg(msg::Forwarded{8, proto::ClientMsg{proto::ClientVariant::DispatchNext, {proto::Value()}}});
  EXPECT_EQ(drain(*sized).notices(),
            (std::vector<std::string>{"this server runs no dispatches"}))
      << "a sized client is answered, here by a Core without a runtime for tasks";
  EXPECT_EQ(rig.core.pane_count(), 1u);
  // handle_msg returns true when the session has nothing left to serve. The command is the same
  // object the watcher sent, so the sender's size is what makes the difference.
  EXPECT_TRUE(
      rig.core.handle_msg(msg::Forwarded{8, proto::ClientMsg{proto::ClientVariant::Command, {proto::nested(close)}}}))
      << "the sized client's close takes the session's last pane";
  EXPECT_EQ(rig.core.pane_count(), 0u);
}

// Fills every buffer between the Core and a child that never reads, and checks that the overflow
// is reported rather than blocking the Core.
TEST(MuxCoreInput, KeysForAPaneThatStopsReadingAreDroppedWithANotice) {
  InputRig rig;
  // In raw mode the terminal holds what is typed (a canonical one discards past its line), so the writer stops.
  rig.pane(1, "stty raw -echo; echo raw-now; exec sleep 600", "/r");
  auto box = rig.attach(1, 24, 80, "/r");
  // Waiting for raw-now proves stty has already run; keys sent earlier could meet the terminal in
  // its line mode. With echo off, the keys sent later produce no output of their own.
  ASSERT_TRUE(jiv::testing::eventually([&] {
    (void)rig.core.drain_pty_output(*rig.channels.output, std::nullopt);
    return rig.screen(1).find("raw-now") != std::string::npos;
  }));
  (void)drain(*box);
  const std::string chunk(4096, 'k');
  std::vector<std::string> notices;
  // The loop is bounded at 12000 chunks of 4096 bytes, about 47 MiB, which is above the 8448
  // chunks the last check demands. It stops early at the first notice.
  int sent = 0;
  // The terminal's buffer fills, then the writer's queue behind it, then its
  // last chunk up to what it may hold.
  for (; sent < 12000 && notices.empty(); ++sent) {
    rig.core.handle_msg(input(1, chunk));
    // Draining after each chunk ties the notice to the chunk that caused it, so the equality below
    // also proves that a dropped chunk gives one notice and not several.
    notices = drain(*box).notices();
  }
  EXPECT_EQ(notices, std::vector<std::string>{"pane not accepting input; keys dropped"}) << sent << " chunks";
  // 8192 chunks of 4096 bytes are 32 MiB; with the 256 queued chunks that makes at least 8448
  // sends before the first drop.
  EXPECT_GE(sent, 256 + 8192) << "the queue holds its 256 chunks and 32 MiB more first";
}

TEST(MuxCoreInput, AClaimHoldsKeysOffOnlyWhileItsHolderLives) {
  InputRig rig;
  rig.pane(1, "exec cat", "/r");
  auto box = rig.attach(1, 24, 80, "/r");
  (void)drain(*box);
  // The test's own pid is certainly alive, so this claim holds and the keys are refused with a
  // busy notice.
  rig.core.pane_claims()[1] = static_cast<int32_t>(::getpid());
  rig.core.handle_msg(input(1, "held-back"));
  EXPECT_EQ(drain(*box).notices(), std::vector<std::string>{"busy: relay"});
  // The same claim now names a dead process. The next input finds that out, erases the entry and
  // types the keys; no separate cleanup call is made.
  rig.core.pane_claims()[1] = ended_pid();
  rig.core.handle_msg(input(1, "let-through"));
  EXPECT_TRUE(rig.shows(1, "let-through"));
  EXPECT_EQ(rig.core.pane_claims().count(1), 0u) << "the stale holder is forgotten";
  // Keys refused under the claim are dropped, not queued for later: they are still absent once the
  // later text has arrived.
  EXPECT_EQ(rig.screen(1).find("held-back"), std::string::npos);
}

TEST(MuxCoreInput, AnAnswerIsTypedOnlyWhileTheScreenStillShowsThePrompt) {
  InputRig rig;
  rig.pane(1, "printf 'Allow the edit?\\n1. yes\\n2. no\\n'; exec cat", "/r");
  auto box = rig.attach(1, 24, 80, "/r");
  ASSERT_TRUE(rig.shows(1, "2. no"));
  // The fingerprint is taken from the screen as it stands now. The 3 used here must be the same 3
  // given to pane_answer, or the two would not compare.
  const auto print = proto::answer_fingerprint(rig.screen(1), 3);
  (void)drain(*box);
  // An empty answer is turned away with the prompt-changed notice even though the screen still
  // matches. The next call names pane 9, which does not exist, and gets the pane-closed notice
  // instead.
  rig.core.pane_answer(1, 1, print, 3, {});
  rig.core.pane_answer(1, 9, print, 3, bytes("1"));
  EXPECT_EQ(drain(*box).notices(),
            (std::vector<std::string>{"prompt changed - focus to answer", "pane closed - answer not sent"}));
  rig.core.pane_answer(1, 1, print, 3, bytes("answer-one\r"));
  // The echo has to be on the terminal's screen before the second answer is tried; until it is
  // drained, the old fingerprint would still match.
  ASSERT_TRUE(rig.shows(1, "answer-one"));
  rig.core.pane_answer(1, 1, print, 3, bytes("answer-two\r"));
  EXPECT_EQ(drain(*box).notices(), std::vector<std::string>{"prompt changed - focus to answer"})
      << "the echoed line below the prompt changed the screen";
  std::this_thread::sleep_for(200ms);
  (void)rig.core.drain_pty_output(*rig.channels.output, std::nullopt);
  EXPECT_EQ(rig.screen(1).find("answer-two"), std::string::npos);
}

// Builds a registry row bound to a pane of the rig's own session, "dev". The harness is "claude"
// to match the link made by harness_script, so tests that need a mismatch change it afterwards.
mux_agents::RegistryAgent row(std::string name, std::optional<std::string> jiv_id, uint64_t pane,
                              std::optional<mux_agents::WorkState> state) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.jiv_id = std::move(jiv_id);
  r.harness = "claude";
  r.state = state;
  r.mux = mux_agents::MuxBinding{"dev", pane};
  return r;
}

// A stand-in harness: `cat` under the name "claude", run as the pane's program.
std::string harness_script() {
  const fs::path dir = tree() / "bin";
  fs::create_directories(dir);
  // Several panes of one test share the link, and create_symlink throws when the path exists,
  // hence the check.
  if (!fs::exists(dir / "claude")) fs::create_symlink("/bin/cat", dir / "claude");
  // exec replaces the shell, so the pane's child is the harness itself. The quotes keep a path
  // with spaces in one piece. The foreground-program test cuts off the first five characters,
  // "exec ", so that prefix must keep its length.
  return "exec '" + (dir / "claude").string() + "'";
}

// Reduces a drain to the first guarded-input result: its error text, "ok" when it has none, or
// "none" when no result was sent. That keeps a missing reply apart from a success.
std::string result_of(const Seen& seen) {
  for (const auto& m : seen.messages)
    if (m.variant == ServerVariant::PaneInputResult) {
      const auto& r = std::get<proto::PaneInputResult>(m.fields.at(0).data);
      return r.error ? *r.error : "ok";
    }
  return "none";
}

// Runs guarded input through one refusal after another and then a success, on the same pane and
// client. Client 1 views workspace /a, so pane 2 in /b exists but lies outside its view.
TEST(MuxCoreInput, GuardedInputChecksTheViewAndTheIdentityTheRegistryShows) {
  InputRig rig;
  rig.pane(1, harness_script(), "/a");
  rig.pane(2, harness_script(), "/b");
  auto box = rig.attach(1, 24, 80, "/a");
  (void)drain(*box);
  using Rows = std::vector<mux_agents::RegistryAgent>;
  struct Case {
    const char* name;
    uint64_t pane;
    std::string expected;
    GuardReading rows;
    std::string result;
  };
  // In the first case the row does match the address, so the view alone refuses it. Two different
  // occupants are refused even though one is j-1, while two identical rows for ann count as one
  // identity and pass.
  const std::vector<Case> cases = {
      {"outside the view", 2, "j-1", Rows{row("ann", "j-1", 2, std::nullopt)}, "pane is no longer in the current view"},
      {"unreadable registry", 1, "j-1", Err(std::string("agents registry unreadable - target agent state unknown")),
       "addressed j-1, pane hosts <unknown>; agents registry unreadable - target agent state unknown"},
      {"no registry", 1, "j-1", Rows{},
       "addressed j-1, pane hosts <unknown>; registry jiv_id <unknown>; occupants: <none>"},
      {"two occupants", 1, "j-1", Rows{row("ann", "j-1", 1, std::nullopt), row("bob", "j-2", 1, std::nullopt)},
       "addressed j-1, pane hosts <unknown>; registry jiv_id j-1; occupants: ann, bob"},
      {"the expected agent", 1, "j-1", Rows{row("ann", "j-1", 1, std::nullopt), row("ann", "j-1", 1, std::nullopt)},
       "ok"},
  };
  uint64_t request = 0;
  for (const auto& c : cases) {
    // Every case types the same text, but just the last is accepted, so seeing "guarded" on the
    // screen afterwards comes from that one.
    rig.core.handle_msg(msg::PaneInput{1, proto::PaneInputRequest{++request, c.pane, c.expected, bytes("guarded\r")},
                                       std::make_shared<const GuardReading>(c.rows)});
    EXPECT_EQ(result_of(drain(*box)), c.result) << c.name;
  }
  EXPECT_TRUE(rig.shows(1, "guarded"));
}

// The third argument of pane_send asks for the idle check. The state comes from the registry
// reading: Done passes, Working and a missing state give code 6, and an unreadable registry gives
// code 6 with its own text.
TEST(MuxCoreInput, AGuardedSendGoesOnlyToAnIdlePane) {
  InputRig rig;
  rig.pane(1, harness_script(), "/a");
  using Rows = std::vector<mux_agents::RegistryAgent>;
  auto code_of = [](const proto::ServerMsg& m) {
    // Flattens a reply for comparison: "ok", or the error code and the message, so code 6 with
    // "pane busy - rerun blocked" reads "6 pane busy - rerun blocked".
    return m.variant == ServerVariant::Ok ? std::string("ok")
                                          : std::to_string(std::get<uint64_t>(m.fields.at(0).data)) + " " +
                                                std::get<std::string>(m.fields.at(1).data);
  };
  struct Case {
    const char* name;
    GuardReading rows;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"busy", Rows{row("ann", "j-1", 1, mux_agents::WorkState::Working)}, "6 pane busy - rerun blocked"},
      {"unknown", Rows{row("ann", "j-1", 1, std::nullopt)}, "6 pane state unknown - rerun blocked"},
      {"unreadable", Err(std::string("agents registry unreadable - target agent state unknown")),
       "6 agents registry unreadable - target agent state unknown"},
      {"idle", Rows{row("ann", "j-1", 1, mux_agents::WorkState::Done)}, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(rig.core.pane_send(1, bytes("sent-when-idle\r"), true, std::nullopt, c.rows, false)), c.reply)
        << c.name;
  // With the idle check off and no registry rows, a missing pane is still refused, with code 1.
  EXPECT_EQ(code_of(rig.core.pane_send(5, bytes("x"), false, std::nullopt, Rows{}, false)), "1 no such pane: 5");
  EXPECT_TRUE(rig.shows(1, "sent-when-idle"));
}

// Compares the harness named in the registry row with what really runs in the pane's foreground,
// for sends addressed by identity and for guarded ones.
TEST(MuxCoreInput, TextForAnAgentReachesOnlyAPaneWhoseForegroundProgramIsItsHarness) {
  InputRig rig;
  rig.pane(1, harness_script(), "/a");
  // The harness has exited and a shell holds the pane; the row is not yet reconciled.
  rig.split(2, 1, "exec sh");
  // A harness started from a shell: the shell leads the foreground group, the harness is in it.
  rig.split(3, 1, harness_script().substr(5) + "; exec sh");
  using Rows = std::vector<mux_agents::RegistryAgent>;
  // All three rows are Done, so the idle check passes and a refusal can come just from the
  // foreground program.
  const Rows rows{row("ann", "j-1", 1, mux_agents::WorkState::Done), row("bob", "j-2", 2, mux_agents::WorkState::Done),
                  row("cy", "j-3", 3, mux_agents::WorkState::Done)};
  auto reply_of = [](const proto::ServerMsg& m) {
    return m.variant == ServerVariant::Ok ? std::string("ok")
                                          : std::to_string(std::get<uint64_t>(m.fields.at(0).data)) + " " +
                                                std::get<std::string>(m.fields.at(1).data);
  };
  // Mail to the shell pane by identity and by a guarded send: refused, nothing typed.
  const std::string refused = "14 pane 2 runs sh in its foreground, not bob's harness claude; nothing typed";
  // The identity j-2 is right for pane 2, yet that isn't enough: mail typed into a shell would be
  // run as a command. The guarded send after it names no identity and is refused with the same
  // text.
  EXPECT_EQ(reply_of(rig.core.pane_send(2, bytes("echo MAILRAN > /dev/null\r"), false, "j-2", rows, false)), refused);
  EXPECT_EQ(reply_of(rig.core.pane_send(2, bytes("echo MAILRAN > /dev/null\r"), true, std::nullopt, rows, false)),
            refused);
  // The harness panes still get theirs.
  EXPECT_EQ(reply_of(rig.core.pane_send(1, bytes("mail-for-ann\r"), false, "j-1", rows, false)), "ok");
  // Pane 3 also has a shell leading its foreground group, like pane 2, but the harness is a member
  // of that group, so the send is accepted.
  EXPECT_EQ(reply_of(rig.core.pane_send(3, bytes("mail-for-cy\r"), false, "j-3", rows, false)), "ok");
  EXPECT_TRUE(rig.shows(1, "mail-for-ann"));
  EXPECT_TRUE(rig.shows(3, "mail-for-cy"));
  // A row that names another harness than the pane runs is refused as well.
  Rows codex = rows;
  // Changing a copy leaves rows intact. The pane still runs claude, so now it is the registry row
  // that disagrees.
  codex[0].harness = "codex";
  EXPECT_EQ(reply_of(rig.core.pane_send(1, bytes("x"), false, "j-1", codex, false)),
            "14 pane 1 runs claude in its foreground, not ann's harness codex; nothing typed");
  // The shell pane never saw the text.
  (void)rig.core.drain_pty_output(*rig.channels.output, std::nullopt);
  EXPECT_EQ(rig.screen(2).find("MAILRAN"), std::string::npos);
}

// A send that names no identity to a pane with a label must resolve to exactly one id from the
// registry rows. The pane runs cat while the rows say claude, and the accepted cases show that the
// foreground check doesn't apply to such sends.
TEST(MuxCoreInput, AnUnaddressedSendToALabelledPaneNeedsOneIdentityForIt) {
  InputRig rig;
  rig.pane(1, "exec cat", "/a");
  // The label is what triggers the check; it is set directly on the entry because the rig
  // registers panes with an empty name.
  rig.core.panes().at(1).name = "ann";
  using Rows = std::vector<mux_agents::RegistryAgent>;
  // A row with no jiv_id but with a harness session id, which is enough on its own to identify the
  // pane's agent.
  auto harness_only = [](std::string name, std::string hsid) {
    auto r = row(std::move(name), std::nullopt, 1, mux_agents::WorkState::Done);
    r.harness_session_id = std::move(hsid);
    return r;
  };
  const std::string refused =
      "pane 1 carries label ann but no session id resolves for it; re-address by session id through `jiv mux where`";
  // Agreement is judged on ids and not on names: ann and ann2 share j-1 and pass, while j-1 beside
  // j-2 is refused. A row without any id is refused just like no row.
  struct Case {
    const char* name;
    Rows rows;
    bool sent;
  } cases[] = {
      {"one row with its session id", Rows{row("ann", "j-1", 1, std::nullopt)}, true},
      {"one row with only its harness session", Rows{harness_only("ann", "h-1")}, true},
      {"two rows that agree", Rows{row("ann", "j-1", 1, std::nullopt), row("ann2", "j-1", 1, std::nullopt)}, true},
      {"two rows that disagree", Rows{row("ann", "j-1", 1, std::nullopt), row("bob", "j-2", 1, std::nullopt)}, false},
      {"a row without any id", Rows{row("ann", std::nullopt, 1, std::nullopt)}, false},
      {"no row", Rows{}, false},
  };
  for (const auto& c : cases) {
    const auto reply = rig.core.pane_send(1, bytes("x"), false, std::nullopt, c.rows, false);
    if (c.sent) {
      EXPECT_EQ(reply.variant, ServerVariant::Ok) << c.name;
    } else {
      // The code is 14, the same as for a foreground mismatch, so the text is compared as well.
      ASSERT_EQ(reply.variant, ServerVariant::Err) << c.name;
      EXPECT_EQ(std::get<uint64_t>(reply.fields.at(0).data), 14u) << c.name;
      EXPECT_EQ(std::get<std::string>(reply.fields.at(1).data), refused) << c.name;
    }
  }
}

// One wheel step at the pane's top left cell. MouseKind carries a button for wheel kinds too, and
// Left merely fills it.
msg::Forwarded wheel(uint64_t client, uint64_t pane, bool up) {
  proto::MouseEvent e{0, 0,
                      proto::MouseKind{up ? proto::MouseKind::Kind::WheelUp : proto::MouseKind::Kind::WheelDown,
                                       proto::MouseButton::Left}};
  return msg::Forwarded{client, proto::ClientMsg{proto::ClientVariant::Mouse, {pane, e}}};
}

// Runs the real Loop over a full inbox to check that a queue of wheel steps is merged instead of
// being drawn one by one.
TEST(MuxCoreInput, AWheelBurstScrollsAtMostOneScreenAndHandsOutOneFrame) {
  InputRig rig;
  rig.pane(1, "seq 1 300; exec cat", "/r");
  auto box = rig.attach(1, 32, 82, "/r");
  // A 32x82 client leaves the pane 30 rows. That 30 is the limit the offset is checked against
  // below.
  ASSERT_EQ(rig.core.panes().at(1).terminal->rows(), 30u);
  ASSERT_TRUE(rig.shows(1, "300"));
  (void)drain(*box);
  // The inbox is filled before the loop starts, so all 100 steps are waiting together. The Kill
  // behind them ends run(), which would otherwise keep waiting for messages.
  Inbox inbox;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(inbox.try_send(wheel(1, 1, true)));
  ASSERT_TRUE(inbox.try_send(msg::Kill{}));
  LoopOptions o;
  o.published = rig.published;
  Loop loop(rig.core, inbox, o);
  EXPECT_EQ(loop.run(), "kill") << "what ended the burst is handled after it";
  // 300 printed lines leave far more than 30 lines of history, so the offset stops at one screen
  // because of the limit and not because the history ran out.
  EXPECT_EQ(rig.core.panes().at(1).terminal->display_offset(), 30u);
  const Seen seen = drain(*box);
  EXPECT_EQ(seen.frames, 1u);
  EXPECT_EQ(seen.count(ServerVariant::Bye), 1u);
}

// --- Close.

std::vector<json_text::Json> journal_rows(const std::string& type) {
  // The flush comes first so that rows from a close made just before are in the file when it is
  // read. It may take up to five seconds.
  EXPECT_TRUE(mux_journal::flush_agents_journal(5s));
  auto rows =
      event_store::query_events(mux_journal::pane_send_audit_events_path(), event_store::EventQuery::of_types({type}));
  EXPECT_TRUE(rows);
  // Rows keep the order the query returned, and tests index them by it.
  std::vector<json_text::Json> out;
  if (rows)
    for (const auto& r : *rows)
      if (auto j = json_text::parse(r.line); j && r.type == type) out.push_back(*j);
  return out;
}

// Compares whole dumped strings, so renaming, reordering or leaving out a key fails. An unknown
// name or harness must appear as null instead of disappearing.
TEST(MuxCoreClose, TheRowsKeepTheirKeysInOrderAndUnknownsAsNull) {
  const auto closed = pane_close::pane_closed_row("dev", 4, 2, "viewer_died", "child exited", std::nullopt,
                                                  std::nullopt, std::nullopt, "2027-03-01T10:00:00Z");
  EXPECT_EQ(closed.dump(),
            R"({"ts":"2027-03-01T10:00:00Z","type":"pane_closed","source":"daemon","data":{"mux_session":"dev",)"
            R"("pane":4,"squad":2,"cause":"viewer_died","reason":"child exited","name":null,"harness_session":null,)"
            R"("harness":null}})");
  const auto named = pane_close::pane_closed_row("dev", 4, 2, "operator", "closed by operator", "ann",
                                                 std::string("h-1"), std::string("claude"), "t");
  EXPECT_EQ(named["data"]["name"], "ann");
  EXPECT_EQ(named["data"]["harness_session"], "h-1");
  EXPECT_EQ(named["data"]["harness"], "claude");
  EXPECT_EQ(pane_close::server_stopped_row("dev", "last-pane-gone", 0, "t").dump(),
            R"({"ts":"t","type":"server_stopped","source":"daemon","data":{"mux_session":"dev",)"
            R"("cause":"last-pane-gone","panes":0}})");
}

TEST(MuxCoreClose, TheLastPaneEndsTheSessionAndOneOfTwoPushesTheLayoutOnce) {
  InputRig rig;
  rig.pane(1, "exec cat", "/r");
  rig.split(2, 1, "exec cat");
  auto box = rig.attach(1, 24, 80, "/r");
  (void)drain(*box);
  // The focus is put on the pane about to close, so the check after it sees a real move from 2 to
  // 1.
  rig.core.workspaces().squads[0].tabs[0].focus = 2;
  // The result says whether the session is now empty: false here with pane 1 left, true for the
  // close of pane 1 further down.
  EXPECT_FALSE(rig.core.close_pane_for(2, "child exited", false));
  EXPECT_EQ(rig.core.workspaces().squads[0].tabs[0].focus, 1u) << "the focus moves to the pane that is left";
  const Seen seen = drain(*box);
  EXPECT_EQ(seen.count(ServerVariant::Layout), 1u);
  EXPECT_EQ(rig.core.workspaces().squads.size(), 1u);
  EXPECT_EQ(rig.core.panes().count(2), 0u);
  EXPECT_TRUE(rig.core.close_pane_for(1, "viewer exited", false));
  EXPECT_EQ(drain(*box).count(ServerVariant::Layout), 0u) << "an empty session pushes nothing";
  EXPECT_TRUE(rig.core.workspaces().squads.empty());
  const auto rows = journal_rows("pane_closed");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["data"]["pane"], 1);
  // The cause follows the last argument of close_pane_for: false gives viewer_died, true gives
  // operator. The reason is the text passed in.
  EXPECT_EQ(rows[1]["data"]["cause"], "viewer_died");
  EXPECT_EQ(rows[1]["data"]["reason"], "viewer exited");
  EXPECT_TRUE(rows[1]["data"]["name"].is_null());
  // Recorded after both panes are gone, so the row counts 0 panes.
  rig.core.record_exit("last-pane-gone");
  const auto stopped = journal_rows("server_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["data"]["cause"], "last-pane-gone");
  EXPECT_EQ(stopped[0]["data"]["panes"], 0);
}

TEST(MuxCoreClose, ClosingTheLastPaneOfATabKeepsAValidActiveTabAndReanchorsViews) {
  InputRig rig;
  const uint64_t squad_id = rig.pane(1, "exec cat", "/r");
  const uint64_t second = rig.tab(2, squad_id, "exec cat");
  // Set before the attach, because a new client takes its view from the active tab; the assertion
  // below confirms it landed on the second one.
  rig.core.workspaces().squad(squad_id)->active_tab = 1;
  auto box = rig.attach(1, 24, 80, "/r");
  ASSERT_EQ(rig.core.clients().at(0).view_tab, second);
  (void)drain(*box);
  EXPECT_FALSE(rig.core.close_pane_for(2, "child exited", false));
  const squad::Squad* s = rig.core.workspaces().squad(squad_id);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->tabs.size(), 1u);
  // Index 1 would point past the end once a single tab is left, so it has to drop to 0. The
  // client's view is held as a tab id and must be moved separately.
  EXPECT_EQ(s->active_tab, 0u);
  EXPECT_EQ(rig.core.clients().at(0).view_tab, s->tabs[0].id) << "the view moved to the tab that is left";
  EXPECT_EQ(drain(*box).count(ServerVariant::Layout), 1u);
  // Keys now go to the pane of the tab that is left.
  rig.core.handle_msg(input(1, "after-close"));
  EXPECT_TRUE(rig.shows(1, "after-close"));
}

TEST(MuxCoreClose, TheReaperClosesFinishedChildrenAndStopsAtTheLastWorkspace) {
  InputRig rig;
  rig.pane(1, "exit 0", "/a");
  rig.pane(2, "exit 0", "/b");
  rig.start(3, "exit 0");  // a pane no tab holds yet
  rig.pane(4, "exec cat", "/d");
  // Children end at their own pace, so the test drains output and polls until the three finished
  // ones are listed.
  ASSERT_TRUE(jiv::testing::eventually([&] {
    (void)rig.core.drain_pty_output(*rig.channels.output, std::nullopt);
    return rig.core.dead_children_ready_to_reap().size() == 3;
  }));
  EXPECT_EQ(rig.core.dead_children_ready_to_reap(), (std::vector<uint64_t>{1, 2, 3})) << "a live child is not listed";
  // Closing the live pane returns false because workspaces /a and /b are still there. It also
  // writes the first journal row, the one with cause operator.
  EXPECT_FALSE(rig.core.close_pane_for(4, "closed by operator", true));
  // Closing 1 leaves /b, closing 2 empties the session and returns true, and 3 is not reached.
  // That gives three rows in all: panes 4, 1 and 2.
  EXPECT_TRUE(rig.core.reap_dead_children({1, 2, 3}));
  EXPECT_TRUE(rig.core.workspaces().squads.empty());
  EXPECT_EQ(rig.core.panes().count(3), 1u) << "the ids after the close that emptied the session are dropped";
  const auto rows = journal_rows("pane_closed");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["data"]["reason"], "child exited");
  EXPECT_EQ(rows[1]["data"]["cause"], "viewer_died");
  EXPECT_EQ(rows[0]["data"]["cause"], "operator");
}

// drop_pane_entry's flag decides whether the shell directory is deleted. The roster of children
// loses the pane either way, and so does the pane map.
TEST(MuxCoreClose, TeardownWithoutKillLeavesTheShellDirectoryButNeverTheRoster) {
  InputRig rig;
  rig.pane(1, "exec cat", "/a");
  rig.pane(2, "exec cat", "/b");
  for (uint64_t id : {1, 2}) {
    const fs::path rc = tree() / ("rc" + std::to_string(id));
    fs::create_directories(rc);
    rig.core.panes().at(id).rc_dir = rc;
  }
  const auto pid_of = [&](uint64_t id) { return rig.core.panes().at(id).pid; };
  // The roster keys are built before the drops, since the pids can't be read from the entries once
  // those are gone.
  const std::pair<int32_t, bool> first{pid_of(1), false}, second{pid_of(2), false};
  ASSERT_EQ(rig.core.pane_children()->members.count(first), 1u);
  ASSERT_EQ(rig.core.pane_children()->members.count(second), 1u);
  // Subscribed before the pane is dropped, so the subscriber outlives the entry and still learns
  // of the exit.
  auto feed = rig.core.wait_feed(1)->subscribe();
  // Pane 1 is dropped without the flag and keeps rc1; pane 2 is dropped with it and loses rc2.
  rig.core.drop_pane_entry(1, false);
  rig.core.drop_pane_entry(2, true);
  EXPECT_TRUE(fs::exists(tree() / "rc1"));
  EXPECT_FALSE(fs::exists(tree() / "rc2"));
  EXPECT_EQ(rig.core.pane_children()->members.count(first), 0u);
  EXPECT_EQ(rig.core.pane_children()->members.count(second), 0u);
  EXPECT_EQ(rig.core.pane_count(), 0u);
  EXPECT_EQ(feed->wait_until(std::chrono::steady_clock::now() + 5s), WaitReceiver::Wake::changed);
  EXPECT_TRUE(feed->take().exited) << "a wait on the pane answers that it exited";
  rig.core.drop_pane_entry(3, true);  // nothing under the id: harmless
}

// Contrasts two ways out of the layout: removal stops the child and writes a row, while detaching
// takes the pane out of its tab and leaves the child running.
TEST(MuxCoreClose, ASidelineRemovalClosesThePaneAndADetachKeepsItsChild) {
  InputRig rig;
  const uint64_t squad_id = rig.pane(1, "exec cat", "/r");
  rig.split(2, 1, "exec cat");
  const uint64_t other_tab = rig.tab(3, squad_id, "exec cat");
  auto box = rig.attach(1, 24, 80, "/r");
  (void)drain(*box);
  // The first call removes pane 2 and the repeat finds it gone, which gives a notice and no second
  // journal row. Both return false because other panes remain.
  EXPECT_FALSE(rig.core.remove_pane_row(1, 2, "row two"));
  EXPECT_FALSE(rig.core.remove_pane_row(1, 2, "row two"));
  EXPECT_EQ(drain(*box).notices(), (std::vector<std::string>{"removed row two: child stopped, pane closed",
                                                             "row two: pane 2 is gone - reopen the sideline"}));
  const auto closed = journal_rows("pane_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["data"]["cause"], "operator");
  EXPECT_EQ(closed[0]["data"]["reason"], "removed via sideline");

  // The viewed tab's last pane leaves the layout but stays a live pane.
  rig.core.set_view(1, squad_id, rig.core.workspaces().squad(squad_id)->tabs[0].id);
  // Pane 1 is the last one in its tab by now, since pane 2 was removed above, so the tab goes with
  // it and the client's view needs a new home.
  rig.core.detach_pane_keep_pty(1);
  const squad::Squad* s = rig.core.workspaces().squad(squad_id);
  ASSERT_EQ(s->tabs.size(), 1u);
  EXPECT_EQ(s->tabs[0].id, other_tab);
  EXPECT_EQ(rig.core.clients().at(0).view_tab, other_tab) << "the view moved off the removed tab";
  ASSERT_EQ(rig.core.panes().count(1), 1u);
  EXPECT_TRUE(rig.core.panes().at(1).child->is_child_alive());
  EXPECT_EQ(journal_rows("pane_closed").size(), 1u) << "a detach writes no row";
}

// A pid can be reused, so a pane also records its child's start value, and a stop is sent just
// when both still fit. The test alters that record to play each mismatch against a living child.
TEST(MuxCoreClose, StoppingAPaneChildSignalsOnlyTheProcessThePaneRecorded) {
  InputRig rig;
  rig.pane(1, "exec sleep 600", "/r");
  auto box = rig.attach(1, 24, 80, "/r");
  (void)drain(*box);
  // The reference stays usable throughout because stopping a child leaves the pane's entry in
  // place.
  PaneEntry& entry = rig.core.panes().at(1);
  ASSERT_TRUE(entry.pid_start);
  const auto recorded = entry.pid_start;
  // Without a recorded start the process can't be proved to be the pane's own, so it is treated as
  // having no live child.
  entry.pid_start.reset();
  rig.core.stop_pane_child(1, 1, "shell");
  entry.pid_start = *recorded + 60'000'000;  // another process under the same pid
  rig.core.stop_pane_child(1, 1, "shell");
  rig.core.stop_pane_child(1, 9, "gone");
  EXPECT_EQ(drain(*box).notices(),
            (std::vector<std::string>{"shell: pane 1 has no live child", "shell: pane 1 has no live child",
                                      "gone: pane 9 is gone - reopen the sideline"}));
  EXPECT_TRUE(entry.child->is_child_alive()) << "nothing was sent";
  // With the true value restored the same call goes through, which shows the record was what held
  // the earlier ones back.
  entry.pid_start = recorded;
  rig.core.stop_pane_child(1, 1, "shell");
  EXPECT_EQ(drain(*box).notices(),
            std::vector<std::string>{"signalled shell (pid " + std::to_string(entry.pid) + "); pane stays open"});
  // The signal works asynchronously, so the child's end is polled for.
  EXPECT_TRUE(jiv::testing::eventually([&] { return !rig.core.panes().at(1).child->is_child_alive(); }));
  EXPECT_EQ(rig.core.pane_count(), 1u) << "the pane stays until the reaper closes it";
}

}  // namespace
}  // namespace jiv::mux_server::input_rig
