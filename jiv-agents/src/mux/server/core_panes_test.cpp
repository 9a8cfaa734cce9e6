// The Core with real pane children: output into frames, colour answers, the
// layout push's sizes, modes, visible-panes file and wedged clients.
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/pty/keeper.h"
#include "mux/server/core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::testing::read_file;
using jiv::testing::tree;
using proto::ServerVariant;

// These tests drive a Core directly, with no socket and no event loop, against children running on
// real ptys. A rig registers panes, attaches clients that each own an Outbox, feeds messages or
// output chunks in, and then reads what the Core left in those boxes, in its pane table or on
// disk. Most output is offered to a queue by the test itself, so what a frame holds does not
// depend on when a child writes. Attaching already sends layouts and frames, so a test that counts
// later ones has to empty the box first. The last test instead readopts keeper processes left
// behind by a forked server.
struct PaneRig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;  // what the children write lands here, drained by hand

  // A pane running `script` under sh in a new workspace for `origin`.
  uint64_t pane(uint64_t id, const std::string& script, const std::string& origin) {
    auto child =
        mux_pty::LocalPty::spawn_cmd_with_permit({"sh", "-c", script}, 24, 80, std::nullopt, "dev", id, channels, {});
    EXPECT_TRUE(child);
    EXPECT_TRUE(core.register_pane(id, std::make_unique<mux_pty::PtyShell>(std::move(*child)), 24, 80, ""));
    // The origin is what ties a client to this pane: a test that attaches with the same string as
    // its key views this workspace.
    core.add_workspace(origin, id);
    return id;
  }
  // The key fills both leading fields of the message. Passing 0 rows and 0 cols attaches a viewer
  // without a size, which takes no part in sizing a tab.
  std::shared_ptr<Outbox> attach(uint64_t id, uint16_t rows, uint16_t cols, const std::string& key) {
    auto box = std::make_shared<Outbox>();
    core.handle_msg(msg::Attach{key, key, box, id, rows, cols});
    return box;
  }
};

// Messages and frames are kept apart, each in sending order; how the two were interleaved is not
// recorded.
struct Taken {
  std::vector<proto::ServerMsg> messages;
  std::vector<std::pair<uint64_t, proto::Frame>> frames;
  std::vector<proto::ServerMsg> of(ServerVariant v) const {
    std::vector<proto::ServerMsg> out;
    for (const auto& m : messages)
      if (m.variant == v) out.push_back(m);
    return out;
  }
};

// Everything the writer would write now, in its order.
Taken take_all(Outbox& box) {
  Taken s;
  // Each step leaves the box as it is read, so a second call returns only what was queued since
  // the first.
  for (;;) {
    auto step = box.next();
    if (step.kind == Outbox::Step::Kind::message) {
      s.messages.push_back(step.msg);
    } else if (step.kind == Outbox::Step::Kind::frame) {
      s.frames.emplace_back(step.pane, step.frame);
    } else {
      return s;
    }
  }
}

// Reads the layout's area as rows then cols, for example {24, 80}. std::get throws if the field is
// not a list of unsigned integers, which fails the test instead of comparing garbage.
std::vector<uint64_t> area_of_layout(const proto::ServerMsg& layout) {
  std::vector<uint64_t> out;
  for (const auto& v : std::get<proto::List>(layout.get("area")->data).items) out.push_back(std::get<uint64_t>(v.data));
  return out;
}

TEST(MuxCorePanes, QueuedChunksOfOnePaneBecomeOneFrameHoldingThemAll) {
  PaneRig rig;
  rig.pane(1, "sleep 600", "/r");
  auto box = rig.attach(1, 24, 80, "/r");
  (void)take_all(*box);
  mux_pty::OutputQueue queue(256);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(queue.offer({1, {mux_pty::PaneChunk::Output, "line " + std::to_string(i) + "\r\n"}}),
              mux_pty::OutputQueue::Offer::queued);
  // Attaching may have composited a frame already, so the count is compared with this value and
  // not with zero.
  const auto before = rig.core.panes().at(1).counters->frames_composited.load();
  // A drain returns true when it took something. All ten chunks go in one call, which is why only
  // one frame may follow.
  ASSERT_TRUE(rig.core.drain_pty_output(queue, std::nullopt));
  EXPECT_FALSE(rig.core.drain_pty_output(queue, std::nullopt)) << "nothing left to drain";
  auto seen = take_all(*box);
  ASSERT_EQ(seen.frames.size(), 1u);
  EXPECT_EQ(seen.frames[0].first, 1u);
  const std::string text = vt::frame_text(seen.frames[0].second);
  for (int i = 0; i < 10; ++i) EXPECT_NE(text.find("line " + std::to_string(i)), std::string::npos) << text;
  EXPECT_EQ(rig.core.panes().at(1).counters->frames_composited.load(), before + 1);
  // Each chunk is "line " (5 bytes), one digit and CR LF, so 8 bytes, and ten of them make 80.
  EXPECT_EQ(rig.core.panes().at(1).counters->bytes_in.load(), 80u);
  // Every chunk updates the grid on its own; only the compositing is shared, hence ten updates for
  // one frame.
  EXPECT_EQ(rig.core.panes().at(1).counters->grid_updates.load(), 10u);
}

TEST(MuxCorePanes, AColourQueryIsAnsweredUnlessASizedClientFocusesThePane) {
  // The reply to an OSC 11 background colour query, 25 bytes long. The pane reads exactly that
  // many, so the length matters as much as the text.
  const std::string reply = "\x1b]11;rgb:1414/1414/1414\x1b\\";
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::vector<std::string> chunks;
    bool answered;
  };
  // A sized client focusing the pane keeps the Core from answering. In the last case nobody is
  // sized, yet no answer comes, because the query is matched only when one chunk holds it whole.
  const std::vector<Case> cases = {
      {"headless viewer", 0, 0, {"\x1b]11;?\x07"}, true},
      {"sized viewer focusing it", 24, 80, {"\x1b]11;?\x07"}, false},
      {"terminator in the next chunk", 0, 0, {"ab\x1b]11;?", "\x07"}, false},
  };
  for (const auto& c : cases) {
    PaneRig rig;
    // The case name goes into both file names because the cases share one tree; a ready file from
    // an earlier case would otherwise end the wait too soon. The names hold spaces, so the script
    // quotes the paths.
    const fs::path got = tree() / (std::string(c.name) + ".in"), ready = tree() / (std::string(c.name) + ".ready");
    // Raw and silent before it says it is ready, so the answer arrives byte for byte.
    rig.pane(1,
             "stty raw -echo; : > '" + ready.string() + "'; head -c " + std::to_string(reply.size()) + " > '" +
                 got.string() + "'; sleep 600",
             "/r");
    auto box = rig.attach(1, c.rows, c.cols, "/r");
    ASSERT_TRUE(jiv::testing::eventually([&] { return fs::exists(ready); })) << c.name;
    mux_pty::OutputQueue queue(16);
    for (const auto& chunk : c.chunks) (void)queue.offer({1, {mux_pty::PaneChunk::Output, chunk}});
    ASSERT_TRUE(rig.core.drain_pty_output(queue, std::nullopt));
    // Filler after the drain: without an answer it is all the pane reads.
    if (!c.answered) {
      // The filler is as long as the reply, so head finishes in either case. Had an answer been
      // written during the drain, it would come first and fill the file in place of the z's.
      ASSERT_TRUE(rig.core.panes().at(1).child->write_input(std::string(reply.size(), 'z')));
    }
    // The child writes the file in its own time, so the test waits for the full length before it
    // compares the content.
    ASSERT_TRUE(jiv::testing::eventually([&] { return read_file(got).size() == reply.size(); })) << c.name;
    EXPECT_EQ(read_file(got), c.answered ? reply : std::string(reply.size(), 'z')) << c.name;
  }
}

// The inset takes one cell from each side: 30x100 gives 28x98 and 10x40 gives 8x38. A rectangle
// too small in one direction loses the inset in both, so 3x100 and 30x19 keep their full size. The
// pane entry and its terminal grid have to agree on the result.
TEST(MuxCorePanes, PaneTerminalsFollowTheirRectangleLessTheInsetAndTheSmallestClient) {
  struct Case {
    uint16_t rows, cols, pty_rows, pty_cols;
  };
  for (const auto& c : std::vector<Case>{{30, 100, 28, 98}, {3, 100, 3, 100}, {30, 19, 30, 19}, {10, 40, 8, 38}}) {
    PaneRig rig;
    rig.pane(1, "sleep 600", "/r");
    rig.attach(1, c.rows, c.cols, "/r");
    const auto& p = rig.core.panes().at(1);
    EXPECT_EQ(std::pair(p.rows, p.cols), std::pair(c.pty_rows, c.pty_cols)) << c.rows << "x" << c.cols;
    EXPECT_EQ(std::pair(p.terminal->rows(), p.terminal->cols()), std::pair(c.pty_rows, c.pty_cols));
  }
  PaneRig rig;
  rig.pane(1, "sleep 600", "/r");
  auto big = rig.attach(1, 30, 100, "/r");
  auto small = rig.attach(2, 24, 80, "/r");
  auto none = rig.attach(3, 0, 0, "/r");
  // Each attach can push another layout, so the big client may still hold one from when it was
  // alone. Only the last reflects all three clients.
  auto layouts_big = take_all(*big).of(ServerVariant::Layout);
  ASSERT_FALSE(layouts_big.empty());
  EXPECT_EQ(area_of_layout(layouts_big.back()), (std::vector<uint64_t>{24, 80}));
  EXPECT_EQ(area_of_layout(take_all(*small).of(ServerVariant::Layout).back()), (std::vector<uint64_t>{24, 80}));
  // Were the 0x0 viewer counted, the smallest size would be 0x0 and not 24x80.
  EXPECT_EQ(rig.core.tab_area(rig.core.clients()[0].view_tab), (std::pair<uint16_t, uint16_t>{24, 80}))
      << "a sizeless viewer does not shrink the tab";
  (void)none;
}

// Client and pane numbers are crossed on purpose: client 1 views pane 2 and client 2 views pane 1.
// When client 2 leaves, [2] can only be a pane id. The list is in pane order, as attach order
// would have given 2 before 1.
TEST(MuxCorePanes, TheVisiblePanesFileListsWhatSizedClientsSee) {
  PaneRig rig;
  rig.pane(1, "sleep 600", "/a");
  rig.pane(2, "sleep 600", "/b");
  rig.pane(3, "sleep 600", "/c");
  rig.attach(1, 24, 80, "/b");
  rig.attach(2, 24, 80, "/a");
  // The file sits beside the socket and takes its name from the session, "dev".
  const fs::path file = tree() / "dev.visible.json";
  EXPECT_EQ(read_file(file), "{\"panes\":[1,2]}");
  auto headless = rig.attach(3, 0, 0, "/c");
  EXPECT_EQ(read_file(file), "{\"panes\":[1,2]}");
  EXPECT_EQ(rig.core.clients().back().visible, (std::vector<uint64_t>{1, 2, 3})) << "a sizeless client sees every pane";
  auto frames = take_all(*headless).frames;
  // One frame for each of the three panes, though the client attached to only one workspace.
  EXPECT_EQ(frames.size(), 3u);
  rig.core.handle_msg(msg::ClientGone{2});
  EXPECT_EQ(read_file(file), "{\"panes\":[2]}");
}

TEST(MuxCorePanes, TheFocusedPanesModesAreSentOnceAndAWedgedClientIsDropped) {
  PaneRig rig;
  rig.pane(1, "sleep 600", "/r");
  auto one = rig.attach(1, 24, 80, "/r");
  auto two = rig.attach(2, 24, 80, "/r");
  (void)take_all(*one);
  (void)take_all(*two);
  mux_pty::OutputQueue queue(4);
  (void)queue.offer({1, {mux_pty::PaneChunk::Output, "\x1b[?2004h"}});
  // The chunk switches on bracketed paste, a mode the client's own terminal has to mirror, so the
  // drain has to send a ModeSync as well as updating the grid.
  ASSERT_TRUE(rig.core.drain_pty_output(queue, std::nullopt));
  auto syncs = take_all(*one).of(ServerVariant::ModeSync);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(std::get<proto::Bytes>(syncs[0].fields[0].data), (proto::Bytes{'\x1b', '[', '?', '2', '0', '0', '4', 'h'}));
  // The forced push sends a layout even though nothing changed, but the modes are compared with
  // what the client already has and are not repeated.
  rig.core.push_layout(true);
  auto again = take_all(*one);
  EXPECT_TRUE(again.of(ServerVariant::ModeSync).empty());
  EXPECT_EQ(again.of(ServerVariant::Layout).size(), 1u);

  // Nobody reads this box any more, so it fills until a push is refused. The next layout cannot be
  // queued there, and that is what gets client 2 dropped.
  while (two->try_push(server_msg(ServerVariant::Notice, {std::string("x")})) == Outbox::Push::queued) {}
  rig.core.push_layout(true);
  ASSERT_EQ(rig.core.clients().size(), 1u);
  EXPECT_EQ(rig.core.clients()[0].id, 1u);
  // Client 1 gets one layout from the pass that found the wedged client and another from the pass
  // after its removal.
  EXPECT_EQ(take_all(*one).of(ServerVariant::Layout).size(), 2u) << "the push runs again for the others";
}

// Pane 9 was never requested from this Core, so the outcome has no taker. It must be refused
// without creating a pane, and the process it carries must not outlive it.
TEST(MuxCorePanes, ASpawnOutcomeNobodyWaitsForEndsItsChild) {
  PaneRig rig;
  auto child =
      mux_pty::LocalPty::spawn_cmd_with_permit({"sleep", "600"}, 24, 80, std::nullopt, "dev", 9, rig.channels, {});
  ASSERT_TRUE(child);
  // The pid is read now because the child is moved into the outcome below and can no longer be
  // asked.
  const pid_t pid = *(*child)->child_pid();
  SpawnedPane spawned;
  spawned.child = std::make_unique<mux_pty::PtyShell>(std::move(*child));
  EXPECT_FALSE(rig.core.pane_spawn_ready(9, std::make_shared<SpawnOutcome>(std::move(spawned))));
  EXPECT_EQ(rig.core.pane_count(), 0u);
  // Signal 0 delivers nothing and only checks that the pid exists. It still succeeds for a zombie,
  // so the wait ends only once the child has been reaped too.
  EXPECT_TRUE(jiv::testing::eventually([&] { return ::kill(pid, 0) != 0; })) << "the child was left running";
}

}  // namespace
}  // namespace jiv::mux_server

namespace jiv::mux_server {
namespace {

TEST(MuxCorePanes, AResizeBurstGetsOneRepaintNudgeOnceTheSizeSettles) {
  PaneRig rig;
  rig.pane(7, "sleep 600", "/w");
  rig.pane(8, "sleep 600", "/v");
  // Looks the entry up afresh on each call; the result is empty when no nudge is armed.
  const auto deadline = [&](uint64_t pane) { return rig.core.panes().at(pane).nudge_at; };
  // The pane was spawned at 24x80 and becomes 28x98 here, which arms its nudge. Pane 8 belongs to
  // another workspace and keeps its size.
  auto box = rig.attach(1, 30, 100, "/w");
  ASSERT_TRUE(deadline(7)) << "the first push sized the viewed pane";
  EXPECT_FALSE(deadline(8)) << "a pane whose size did not change is not armed";
  const auto first = *deadline(7);
  // Two more resizes: the deadline moves with the last one.
  rig.core.handle_msg(msg::Resize{1, 31, 100});
  rig.core.handle_msg(msg::Resize{1, 32, 101});
  ASSERT_TRUE(deadline(7));
  const auto last = *deadline(7);
  // Not strictly greater, since the clock may not advance between two resizes.
  EXPECT_GE(last, first);
  // The time is passed in, so the test steps around the deadline without sleeping.
  EXPECT_TRUE(rig.core.fire_due_nudges(last - std::chrono::milliseconds(1)).empty()) << "not before the deadline";
  EXPECT_EQ(rig.core.fire_due_nudges(last), (std::vector<uint64_t>{7})) << "due at the deadline itself";
  EXPECT_FALSE(deadline(7));
  EXPECT_TRUE(rig.core.fire_due_nudges(last + std::chrono::seconds(5)).empty()) << "one nudge per armed deadline";
  const auto& entry = rig.core.panes().at(7);
  // The last resize was 32x101, less one cell on each side: 30x99.
  EXPECT_EQ(std::make_pair(entry.rows, entry.cols), std::make_pair(uint16_t{30}, uint16_t{99}))
      << "the nudge leaves the pane at its own size";

  rig.core.handle_msg(msg::Resize{1, 40, 120});
  ASSERT_TRUE(deadline(7));
  // Copied out first, because the entry and its deadline disappear with the pane.
  const auto pending = *deadline(7);
  rig.core.drop_pane_entry(7);
  EXPECT_TRUE(rig.core.fire_due_nudges(pending + std::chrono::seconds(1)).empty()) << "a closed pane has no nudge";
}

// Keepers that outlived their server come back as panes; one whose pane key is 0
// or names a pane already live is adopted at a fresh pane marked unreconciled,
// and one whose key is free keeps it unmarked.
// Ends every keeper whose socket is under `dir`: a keeper outlives its server by
// design, and one left running would hold the test runner's output open.
struct EndKeepersUnder {
  std::filesystem::path dir;
  ~EndKeepersUnder() {
    // The trailing slash keeps a sibling directory whose name merely starts the same from
    // matching.
    const std::string needle = dir.string() + "/";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      // In /proc only the all-digit entries are processes, and std::stol below relies on that.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may exit while the directory is being walked. Its cmdline then reads as empty
      // and matches nothing.
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      // The arguments are separated by NUL bytes. Reading raw into a std::string keeps them, so
      // the search covers every argument and not just the first.
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("jiv-agents-worker") != std::string::npos && cmdline.find(needle) != std::string::npos)
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
  }
};

TEST(MuxKeeperReadopt, AKeeperWhoseKeyCannotBeItsPaneIsAdoptedAtAFreshPaneMarkedUnreconciled) {
  namespace fs = std::filesystem;
  const std::string worker = jiv::testing::bin("jiv-agents-worker").string();
  const fs::path dir = mux_pty::keeper_dir();
  // Declared before any keeper exists, so that a failed assertion which returns early still ends
  // them.
  const EndKeepersUnder end_keepers{dir};
#if defined(__SANITIZE_THREAD__)
  // The last server is a forked copy of this process, which has threads, and the
  // thread sanitizer ends a fork that starts threads of its own.
  GTEST_SKIP() << "a fork of a process with threads cannot start threads under the thread sanitizer";
#endif
  // The last server took its pane ids from the store, as every server does.
  std::vector<uint64_t> keys;
  for (int i = 0; i < 3; ++i) {
    // Each request asks for at least one past the previous id, so the keys ascend and keys[2] is
    // the highest. The count of fresh panes at the end depends on that.
    auto id = squad_store::reserve_next_pane_id(keys.empty() ? 1 : keys.back() + 1);
    ASSERT_TRUE(id) << id.error().text;
    keys.push_back(*id);
  }
  // It is a process of its own: it starts three keeper panes and dies.
  pid_t last = ::fork();
  // The child leaves through _exit, which runs no destructors. A normal return would run
  // end_keepers in the child and kill the very keepers it has just started.
  if (last == 0) {
    for (uint64_t key : keys) {
      mux_pty::PaneChannels channels;
      auto started = mux_pty::PtyShell::spawn_cmd_keeper_with_permit(worker, {"sh", "-c", "exec cat"}, 24, 80,
                                                                     std::nullopt, "dev", key, channels, {});
      if (!started) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = -1;
  // Waiting for the exit ensures all three keepers were started and their server is gone before
  // their sockets are touched.
  ASSERT_EQ(::waitpid(last, &status, 0), last);
  ASSERT_EQ(status, 0);
  std::error_code ec;
  // The pane key is read from the socket's name, so this rename turns the third keeper into one
  // with key 0.
  fs::rename(dir / ("dev-" + std::to_string(keys[2]) + ".sock"), dir / "dev-0.sock", ec);
  ASSERT_FALSE(ec) << ec.message();

  auto inbox = std::make_shared<Inbox>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>()};
  core.set_runtime(inbox, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
  // The first key is already live here, so the keeper that kept that pane cannot be it.
  mux_pty::PaneChannels channels;
  auto local = mux_pty::LocalPty::spawn_cmd_with_permit({"sh", "-c", "exec cat"}, 24, 80, std::nullopt, "dev",
                                                        keys[0], channels, {});
  ASSERT_TRUE(local);
  ASSERT_TRUE(core.register_pane(keys[0], std::make_unique<mux_pty::PtyShell>(std::move(*local)), 24, 80, ""));
  core.keeper_readopt();

  std::map<uint64_t, bool> marks;
  for (auto& [id, entry] : core.panes()) marks[id] = entry.unreconciled;
  // Four panes: the live local one, the keeper at its own free key, and two adopted at fresh ids.
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks.at(keys[0]), false) << "the pane that was live is left as it was";
  EXPECT_EQ(marks.at(keys[1]), false) << "a free key is the pane's own id";
  EXPECT_FALSE(marks.count(0));
  EXPECT_FALSE(marks.count(keys[2])) << "a renamed socket names its pane by its name";
  // Adds up the marks and not the panes, so a fresh pane left unmarked would make the sum fall
  // short of 2.
  size_t fresh = 0;
  for (const auto& [id, unreconciled] : marks)
    if (id > keys[2]) fresh += unreconciled;
  EXPECT_EQ(fresh, 2u) << "pane key 0 and the live key came back at fresh panes, both marked";
  for (auto& [id, entry] : core.panes()) entry.child->kill();
}

}  // namespace
}  // namespace jiv::mux_server
