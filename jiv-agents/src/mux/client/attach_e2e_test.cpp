// The real jiv attaching in a terminal: against the scripted server (bound
// before the client starts, so none is spawned) and against the real server the
// client starts itself. After every ending the terminal must be the operator's
// again: cooked with echo, on the normal screen, cursor shown, modes reset.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "base/version/version.h"
#include "claims/store/probes.h"
#include "fakes/mux_server.h"
#include "mux/client/attach.h"
#include "mux/client/digest.h"
#include "mux/client/guard.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/view/view.h"
#include "mux/view/width.h"
#include "mux/wire/frame.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::mux_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;
using jiv::testing::tree;

// A server message's wire body.
constexpr auto body = &client::testing::server_body;

// The cell count is passed apart from rows and cols so that a test can build a frame that
// contradicts itself: 2x3 with 5 cells, or 24x80 with 1919 where 1920 are due. Callers that want a
// well-formed frame must do the product themselves, as in 20, 60, 1200.
proto::Frame blank_frame(uint16_t rows, uint16_t cols, std::size_t cells) {
  proto::Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.resize(cells);
  return f;
}

// The pane id goes on the wire before the frame. The layouts here list pane 1, so a frame for 1 is
// drawn and one for another id, such as 7, is the unlisted case. This helper builds a message body
// and is not proto::frame_body, which readies a body for sending.
std::string frame_body(uint64_t pane, const proto::Frame& f) {
  return body(proto::ServerMsg{proto::ServerVariant::Frame, {proto::Value(pane), proto::Value(f)}});
}

// A layout of one workspace (in `cwd`) with one pane of rows × cols.
std::string layout_body(uint16_t rows, uint16_t cols, const std::string& cwd = "/work/proj") {
  proto::SquadMeta squad = client::testing::workspace_w(cwd);
  squad.tabs.clear();
  return client::testing::one_pane_layout(rows, cols, {}, squad);
}

// Bye, Notice, Copy and OpenLink all carry a single text, so one helper serves them; a variant
// with other fields, such as SearchResult, needs its own builder.
std::string text_msg(proto::ServerVariant v, const std::string& text) {
  return body(proto::ServerMsg{v, {proto::Value(text)}});
}

// Mode bytes travel as a byte value and not as text, since they are raw terminal sequences. A
// literal passed here is cut at its first NUL byte, as its length is found by searching for one.
std::string mode_sync_body(std::string_view bytes) {
  return body(proto::ServerMsg{proto::ServerVariant::ModeSync, {proto::Value(proto::Bytes(bytes.begin(), bytes.end()))}});
}

// One step of the script that answers with these bodies in the order given. The handshake test
// depends on that order: the mode replay stands before the layout.
fakes::MuxStep replies(std::vector<std::string> bodies) {
  fakes::MuxStep s;
  s.kind = fakes::MuxStep::Kind::reply;
  s.bodies = std::move(bodies);
  return s;
}

// The harness process is the wrapping shell, so the client is its first child as the kernel lists
// it. With no child, or no such process, the extraction fails before it stores anything and the
// result stays -1. Callers must check for a positive value before they signal it, because kill
// with -1 addresses every process the user may signal.
pid_t child_of(pid_t parent) {
  std::ifstream kids("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t p = -1;
  kids >> p;
  return p;
}

// This path has to agree with the JIV_MUX_DIR that Client sets and with the session name main. A
// test that attaches to another session builds its own path.
fs::path sock() { return tree() / "m" / "main.sock"; }

// One jiv run in the harness, wrapped so the exit code and the terminal's modes
// after it are printed on the same terminal.
class Client {
 public:
  // Lays out a private home, working directory and mux directory under the test's tree, then
  // starts the wrapped client. A scripted server must already be listening at this point, or the
  // client would start a real one.
  explicit Client(std::vector<std::string> args, TermHarness::Env env = {}, uint16_t rows = 24, uint16_t cols = 80) {
    const fs::path t = tree();
    fs::create_directories(t / "h");
    fs::create_directories(t / "work");
    const fs::path marker = t / "marker.sh";
    // The real server's panes run this script as their shell. It prints READY-42 and then becomes
    // a plain shell, so READY-42 on the screen tells a test that the whole chain from client to
    // server to shell is up.
    jiv::testing::write_file(marker, "#!/bin/sh\necho READY-42\nexec /bin/sh\n");
    fs::permissions(marker, fs::perms::owner_all);
    // Defaults for every run. JIV_SERVER and JIV_SESSION are cleared because a test run started
    // inside a pane would otherwise be refused as nested, and CI is set so that the spinner does
    // not move unless a test clears it.
    TermHarness::Env all = {{"JIV_MUX_DIR", (t / "m").string()},
                            {"JIV_AGENTS_HOME", (t / "a").string()},
                            {"HOME", (t / "h").string()},
                            {"SHELL", marker.string()},
                            {"JIV_E2E", "1"},
                            {"JIV_SERVER", std::nullopt},
                            {"JIV_SESSION", std::nullopt},
                            {"JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string()},
                            {"JIV_FAKE_DIR", (t / "fake").string()},
                            {"CI", "true"}};
    // The test's own entries go in last because they have to win over the defaults above, for
    // instance a JIV_E2E without a value that takes away the default 1.
    for (auto& kv : env) all.push_back(kv);
    // The first argument after the script becomes $0, so $0 is the jiv binary and $@ its
    // arguments. The exit code must be saved straight after the client ends, before stty and
    // printf overwrite $?. The modes are folded into one line, which expect_restored cuts out, and
    // EXIT= comes last for exit_code. STDIN_FROM, when set, replaces only the input.
    std::vector<std::string> argv = {
        "sh", "-c",
        "if [ -n \"$STDIN_FROM\" ]; then exec <\"$STDIN_FROM\"; fi; \"$0\" \"$@\"; code=$?; printf '\\nMODES '; stty -a | tr '\\n' ' '; printf '\\nEXIT=%s\\n' $code",
        jiv::testing::bin("jiv").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The client starts in the work directory, which makes that the cwd it reports in its Attach
    // message and the place where project settings are looked up.
    h = TermHarness::start(rows, cols, argv, all, t / "work");
  }

  // A server the client started ends with the test, whose tree it lives in.
  ~Client() {
    // Without a pid file, as with the scripted servers, there is nothing to end. The file's text
    // begins with the pid, up to a colon where there is one.
    std::ifstream pidfile(tree() / "m" / "main.pid");
    std::string text;
    if (!(pidfile >> text)) return;
    const std::string pid = text.substr(0, text.find(':'));
    std::ifstream cmd("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // The pid alone is not enough, as it may have been given to another process since. Only a
    // process whose command line names this test's socket is killed.
    if (args.find(sock().string()) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
  }

  // Everything written, with the line breaks the terminal's width added taken out.
  std::string flat() const {
    // Both carriage returns and line feeds go, so a message longer than the terminal is wide can
    // be searched for as one string. The text looked for must therefore hold no line break itself.
    std::string out;
    for (char ch : h->bytes())
      if (ch != '\r' && ch != '\n') out += ch;
    return out;
  }

  // The client's exit code, once the wrapper printed it.
  int exit_code() {
    // Waits for the wrapper, not just the client, to end; by then the MODES and EXIT lines are
    // both in the output. Call it before expect_restored, which reads the former. A result of -1
    // means that no EXIT= line was found.
    EXPECT_TRUE(h->wait_exit(20s));
    std::smatch m;
    // The match below holds iterators into the searched string, so the bytes are kept in a local
    // that lives as long as the match does.
    const std::string b = h->bytes();
    static const std::regex code("EXIT=(\\d+)");
    if (!std::regex_search(b, m, code)) return -1;
    return std::stoi(m[1]);
  }

  // The terminal as the shell finds it after the client: cooked with echo, and
  // the screen left with every mode reset before the normal screen and cursor.
  void expect_restored() {
    // Looks at the last MODES line, the one the wrapper prints after the client. The assertion
    // ends only this helper when the line is missing; the calling test goes on.
    const std::string b = h->bytes();
    const auto modes = b.rfind("MODES ");
    ASSERT_NE(modes, std::string::npos) << b;
    // Cuts out the one line with the modes and splits it into words without their trailing
    // semicolons. Whole words are compared because stty writes a mode that is off with a leading
    // minus: -echo contains echo but must not pass for it.
    std::istringstream words(b.substr(modes, b.find('\n', modes) - modes));
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s.back() == ';' ? s.substr(0, s.size() - 1) : s);
    auto has = [&](const char* x) { return std::find(w.begin(), w.end(), x) != w.end(); };
    EXPECT_TRUE(has("icanon") && has("echo") && has("isig")) << b.substr(modes);
    // A client that ended before it took the terminal never wrote this sequence, and then the stty
    // modes are all there is to check.
    const auto entered = b.rfind("\x1b[?1049h");
    if (entered != std::string::npos) {
      // The three parts must stand together and in this order: mode reset, back to the normal
      // screen, cursor shown. Searching from the end and comparing with the last entry proves that
      // the terminal was left after it was last taken.
      const auto left = b.rfind(std::string(kModeReset) + "\x1b[?1049l\x1b[?25h");
      EXPECT_NE(left, std::string::npos);
      EXPECT_GT(left, entered);
    }
  }

  std::unique_ptr<TermHarness> h;
};

// Starts a scripted server on the main socket and keeps it in a holder that outlives the caller's
// scope. The reference is good until the next call on the same thread, which destroys the server,
// so a test must not use an old one after asking for a new one.
fakes::MuxServer& fake(std::vector<fakes::MuxStep> script) {
  fs::create_directories(sock().parent_path());
  fs::permissions(sock().parent_path(), fs::perms::owner_all);
  static thread_local std::unique_ptr<fakes::MuxServer> held;
  // The old server has to go first: assigning directly would construct the new one while the old
  // one is still bound to the same socket path.
  held.reset();
  held = std::make_unique<fakes::MuxServer>(sock(), std::move(script));
  return *held;
}

// Each case must end with code 1 and its line, and without a socket. As no server is scripted
// here, a socket file would mean that the client had gone past the check and started one.
TEST(MuxAttachEntry, RefusalsBeforeAnySocketIsTouched) {
  struct Case {
    std::vector<std::string> args;
    TermHarness::Env env;
    std::string line;
  };
  const std::string inside =
      "jiv: already inside mux server \"main\" (JIV_SERVER is set). Attach to another server with `jiv --server "
      "<other>`, or `unset JIV_SERVER JIV_SESSION` if this shell is not really inside a pane.";
  // Either variable alone counts as being inside a session, and the line is the same for both. The
  // third case gives no arguments, so the bare command is held to the same rule as an explicit
  // attach.
  const std::vector<Case> cases = {
      {{"mux", "attach", "main"}, {{"JIV_SERVER", "main"}}, inside},
      {{"mux", "attach", "main"}, {{"JIV_SESSION", "main"}}, inside},
      {{}, {{"JIV_SERVER", "main"}}, inside},
      {{"mux", "attach", "a/b"}, {}, "jiv: invalid session name: \"a/b\""},
  };
  for (const auto& c : cases) {
    Client cl(c.args, c.env);
    ASSERT_TRUE(cl.h);
    EXPECT_EQ(cl.exit_code(), 1) << cl.h->bytes();
    EXPECT_NE(cl.flat().find(c.line), std::string::npos) << cl.h->bytes();
    EXPECT_FALSE(fs::exists(sock())) << c.line;
  }
}

// JIV_SERVER is set to another name than the session asked for, which must not be refused: only
// the same name counts as nested. The rest compares the first message field by field and then
// follows the session to its farewell.
TEST(MuxAttachHandshake, AttachCarriesVersionBuildAndPaneAreaAndTheFirstLayoutIsDrawn) {
  auto& server = fake({replies({mode_sync_body("\x1b[?2004h"), layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"}, {{"JIV_SERVER", "other"}});
  ASSERT_TRUE(server.wait_received(1));
  const auto got = server.received()[0];
  ASSERT_EQ(got.variant, "Attach") << got.body;
  // The expected size comes from the client's own View, given the same terminal size, an empty
  // layout and the same settings directory. The test thus follows a change of borders or side
  // column without numbers of its own to update.
  client::View expected(24, 80, "main", client::LayoutView{});
  expected.apply_settings(tree() / "work");
  const auto [rows, cols] = expected.content_dims();
  // Guards the comparison below: were the pane area equal to the whole terminal, a client that
  // sent the terminal's size by mistake would pass unnoticed.
  ASSERT_TRUE(rows < 24 || cols < 80) << "the pane area is not the terminal";
  auto msg = proto::decode_message<proto::ClientMsg>(std::string_view(got.body));
  ASSERT_TRUE(msg);
  // The wire version is written out here and again in the decode error's text further down; both
  // must change when the protocol's number does.
  EXPECT_EQ(std::get<uint64_t>(msg->get("proto")->data), 109u);
  EXPECT_EQ(std::get<std::string>(msg->get("build")->data), std::string(version::text()));
  EXPECT_EQ(std::get<uint64_t>(msg->get("rows")->data), rows);
  EXPECT_EQ(std::get<uint64_t>(msg->get("cols")->data), cols);
  // The path is compared in its canonical form, so that the test holds where the tree is reached
  // through a symbolic link.
  EXPECT_EQ(std::get<std::string>(msg->get("cwd")->data), fs::canonical(tree() / "work").string());
  // The pane's mode replay comes right after the client's own screen and mouse modes.
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1006h\x1b[?2004h")) << cl.h->bytes();
  // A farewell after the first layout is a normal end with code 0. The same message before any
  // layout ends with code 1, as the farewell case of the next test shows.
  server.broadcast(text_msg(proto::ServerVariant::Bye, "bye now"));
  EXPECT_EQ(cl.exit_code(), 0);
  EXPECT_NE(cl.h->screen().find("jiv: bye now"), std::string::npos) << cl.h->screen();
  cl.expect_restored();
}

TEST(MuxAttachHandshake, EndingsBeforeTheFirstLayout) {
  const std::string log = (tree() / "m" / "main.log").string();
  struct Case {
    const char* what;
    std::vector<fakes::MuxStep> script;
    std::vector<std::string> lines;
    std::size_t connections;
  };
  // Only a plain close is tried again, and only once: two closes give two connections and then the
  // error. A farewell or a malformed frame is an answer, so the client stops after one connection.
  const std::vector<Case> cases = {
      {"closed twice",
       {fakes::mux_close(), fakes::mux_close()},
       {"jiv: the server closed before attach; retrying once (jiv mux: shutting down (second))",
        "jiv: server closed before the first layout; check " + log},
       2},
      {"farewell", {replies({text_msg(proto::ServerVariant::Bye, "r1")})}, {"jiv: r1"}, 1},
      {"bad frame", {replies({frame_body(1, blank_frame(2, 3, 5))})}, {"jiv: malformed frame from server: 2x3 but 5 cells"}, 1},
  };
  for (const auto& c : cases) {
    // The log holds two shutdown lines with other text after each. The client must quote the last
    // shutdown line, not the first one and not the log's last line, and must drop its carriage
    // return: the expected text closes the bracket right after (second).
    jiv::testing::write_file(log, "jiv mux: shutting down (first)\nother\njiv mux: shutting down (second)\r\nlast\n");
    auto& server = fake(c.script);
    Client cl({"mux", "attach", "main"});
    EXPECT_EQ(cl.exit_code(), 1) << c.what << cl.h->bytes();
    std::string flat = cl.h->bytes();
    for (const auto& line : c.lines) EXPECT_NE(flat.find(line), std::string::npos) << c.what << ": " << line << "\n" << flat;
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    EXPECT_FALSE(cl.h->saw("\x1b[?1049h")) << c.what << ": the terminal was not taken";
    cl.expect_restored();
  }
}

// Each fault is sent only after the alternate screen is on, so it meets the running loop and not
// the handshake. The short frame is one cell under 24 x 80 = 1920, the smallest mismatch there is.
TEST(MuxAttachLoop, ServerFaultsEndWithTheirLineAndARestoredTerminal) {
  struct Case {
    const char* what;
    std::string sent;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"undecodable", "{\"Nope\":1}",
       "jiv: cannot decode a server message: "},
      {"short frame", frame_body(1, blank_frame(24, 80, 1919)), "jiv: malformed frame from server: 24x80 but 1919 cells"},
  };
  for (const auto& c : cases) {
    auto& server = fake({replies({layout_body(20, 60)})});
    Client cl({"mux", "attach", "main"});
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h")) << cl.h->bytes();
    server.broadcast(c.sent);
    EXPECT_EQ(cl.exit_code(), 1) << c.what;
    EXPECT_NE(cl.h->bytes().find(c.line), std::string::npos) << c.what << "\n" << cl.h->bytes();
    cl.expect_restored();
  }
  // The decode line goes on to say what may have happened.
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  server.broadcast("{\"Nope\":1}");
  EXPECT_EQ(cl.exit_code(), 1);
  const std::string tail =
      " - this client speaks wire v109; either the connection carried a corrupt frame or the server is newer, and "
      "updating jiv fixes the latter";
  // The whole message is wider than the 80 columns of the terminal, hence the search in the text
  // without line breaks.
  EXPECT_NE(cl.flat().find(tail), std::string::npos) << cl.h->bytes();
}

// A hand-written server for what the scripted one cannot do: after the layout
// it runs `then` on the connection, and holds it open until the client goes.
class RawServer {
 public:
  /// With `release`, a listener that accepts nothing until it is set: its
  /// backlog is taken by connections of the test's own, so a client meets it full.
  explicit RawServer(std::function<void(int)> then, std::atomic<bool>* release = nullptr) {
    // The socket is bound and listening before the constructor returns, so a client started
    // afterwards finds it. Accepting, answering and holding the connection happen on the server's
    // own thread.
    fs::create_directories(sock().parent_path());
    fs::permissions(sock().parent_path(), fs::perms::owner_all);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock().c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With release the backlog is 0, so that very few connections fill the queue; without it there
    // is ample room for the one client.
    EXPECT_EQ(::listen(listener_, release ? 0 : 4), 0);
    std::vector<int> queued;
    for (int i = 0; release && i < 4; ++i) {
      // Non-blocking, because connecting to a full queue would otherwise hang the constructor.
      // Here it fails at once, and that failure is the sign that the queue is full.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        break;
      }
      // These connections stay open while they wait, since they are what keeps the queue full
      // until release is set.
      queued.push_back(fd);
    }
    thread_ = std::thread([this, then, release, queued] {
      if (release) {
        while (!*release && !done_) std::this_thread::sleep_for(10ms);
        // The test's own connections were queued before the client's and so come out first.
        // Accepting exactly as many as were queued leaves the client as the next one, which the
        // accept below serves.
        for (int fd : queued) {
          ::close(::accept(listener_, nullptr, nullptr));
          ::close(fd);
        }
      }
      const int c = ::accept(listener_, nullptr, nullptr);
      // A failed accept is the way out when the destructor shuts the listener down before a client
      // came.
      if (c < 0) return;
      (void)proto::read_body_sync(c);
      // proto::frame_body readies the body for the stream; it is not the helper above that builds
      // a Frame message. The layout goes out after the client's first message was read and before
      // then runs, so every behaviour tested with this server starts from an attached client.
      if (auto frame = proto::frame_body(layout_body(20, 60))) (void)proto::write_frame_sync(c, *frame);
      then(c);
      // Held open (unread once `then` shut the reading side) until the test ends.
      char b;
      // When the peer closes, or the reading side was shut by then, the read stops giving data and
      // this loop ends early. The sleep loop after it is what keeps the connection open from then
      // on, so the client does not see a close that the test did not intend.
      while (!done_ && ::read(c, &b, 1) > 0) {
      }
      while (!done_) std::this_thread::sleep_for(10ms);
      ::close(c);
    });
  }
  ~RawServer() {
    // The flag comes first so that the thread finds it set whenever it wakes. Shutting the
    // listener down wakes an accept that is still blocked, which closing alone does not do, and
    // only then can the join return.
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

 private:
  int listener_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(MuxAttachConnect, ABusyServerIsWaitedForWithOneLine) {
  // Declared before the server because the server's thread reads it through a pointer until it is
  // joined; locals are destroyed in reverse order, so the flag outlives the thread.
  std::atomic<bool> release{false};
  RawServer server([](int c) {
    if (auto bye = proto::frame_body(text_msg(proto::ServerVariant::Bye, "freed"))) (void)proto::write_frame_sync(c, *bye);
  }, &release);
  Client cl({"mux", "attach", "main"});
  const std::string line = "jiv: server is busy, still waiting (Ctrl-C to stop; check " +
                           (tree() / "m" / "main.log").string() + ")";
  ASSERT_TRUE(jiv::testing::eventually([&] { return cl.flat().find(line) != std::string::npos; }, 20s))
      << cl.h->bytes();
  // The queue is freed only after the busy line was seen. Set earlier, the client might get
  // through without having to wait, and the line would be missing for no fault of its own.
  release = true;
  EXPECT_EQ(cl.exit_code(), 0);
  const std::string all = cl.flat();
  EXPECT_NE(all.find("jiv: freed"), std::string::npos) << cl.h->bytes();
  // The first and the last position agree only when the line occurs once. The check after it makes
  // sure that a busy server is not mistaken for a dead one, whose socket would be replaced.
  EXPECT_EQ(all.find(line), all.rfind(line)) << "the busy line is printed once";
  EXPECT_EQ(all.find("previous session ended"), std::string::npos);
}

TEST(MuxAttachLoop, AnOversizedHeaderIsAConnectionLost) {
  RawServer server([](int c) {
    // The length is a 4-byte big-endian number: 0x02000001 is 33554432 + 1, one byte over the cap.
    // No body follows, so the client has to refuse on the header alone; one that waited for the
    // bytes would hang until the test's time ran out.
    const unsigned char header[4] = {0x02, 0x00, 0x00, 0x01};  // 33554433
    (void)!::write(c, header, 4);
  });
  Client cl({"mux", "attach", "main"});
  EXPECT_EQ(cl.exit_code(), 1);
  EXPECT_NE(cl.h->bytes().find("jiv: connection lost: message of 33554433 bytes exceeds the 33554432-byte cap"),
            std::string::npos)
      << cl.h->bytes();
  cl.expect_restored();
}

TEST(MuxAttachLoop, ADetachOverABrokenConnectionStillDetaches) {
  // The server stops reading: every write the client makes now meets a broken pipe.
  std::atomic<bool> shut{false};
  // Only the reading side is shut. The client's reader sees no end of the stream, so the fault
  // shows up solely when the client writes, which is the detach itself.
  RawServer server([&](int c) {
    ::shutdown(c, SHUT_RD);
    shut = true;
  });
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  // The layout is sent before the shutdown, so the screen may appear while the connection is still
  // whole. Waiting for the flag makes sure that the detach meets the broken pipe.
  ASSERT_TRUE(jiv::testing::eventually([&] { return shut.load(); }, 20s));
  // Ctrl-B, the prefix key, followed by the detach key. The literal is split because a hex escape
  // takes every hex digit after it: written as one string, the d would become part of the number.
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0) << cl.h->bytes();
  EXPECT_NE(cl.flat().find("jiv: detached; run jiv to reattach"), std::string::npos) << cl.h->bytes();
  cl.expect_restored();
}

TEST(MuxAttachLoop, UnknownModeBytesAreDroppedAndLogged) {
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  // Two mode sequences with a clipboard sequence between them. The expected output has the two
  // side by side, which shows both that the middle one was taken out and that the rest kept its
  // order.
  server.broadcast(mode_sync_body("\x1b[?1004h\x1b]52;c;ZXZpbA==\x07\x1b[=5;1u"));
  // The farewell travels behind the mode bytes on the same connection, so once the client has
  // exited it has dealt with them and the output and the log can be read.
  server.broadcast(text_msg(proto::ServerVariant::Bye, "done"));
  EXPECT_EQ(cl.exit_code(), 0);
  EXPECT_TRUE(cl.h->saw("\x1b[?1004h\x1b[=5;1u")) << cl.h->bytes();
  EXPECT_FALSE(cl.h->saw("ZXZpbA")) << "an unknown sequence reached the terminal";
  bool logged = false;
  for (const auto& e : fs::directory_iterator(tree() / "m"))
    if (e.path().filename().string().rfind("client-", 0) == 0 &&
        jiv::testing::read_file(e.path()).find("mode sync: dropped unknown bytes") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(MuxAttachLoop, ResizeSendsThePaneAreaEvenWhenUnchanged) {
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  // As in the handshake test, the size to expect is worked out by the client's own View, here for
  // the new terminal size of 28 x 90.
  client::View expected(28, 90, "main", client::LayoutView{});
  expected.apply_settings(tree() / "work");
  const auto want = expected.content_dims();
  // Picks the sizes out of the Resize messages alone, so that the Attach message, which also
  // carries rows and cols, is not counted.
  auto resizes = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : server.received())
      if (r.variant == "Resize") {
        auto m = proto::decode_message<proto::ClientMsg>(std::string_view(r.body));
        out.emplace_back(std::get<uint64_t>(m->get("rows")->data), std::get<uint64_t>(m->get("cols")->data));
      }
    return out;
  };
  cl.h->resize(28, 90);
  // Counts include the Attach message: two messages mean one resize, three mean that the repeated
  // signal brought a second one although the size was the same.
  ASSERT_TRUE(server.wait_received(2));
  // The same size again: the kernel signals only a change, so the signal is sent by hand.
  const pid_t client_pid = child_of(cl.h->pid());
  ASSERT_GT(client_pid, 0);
  ::kill(client_pid, SIGWINCH);
  ASSERT_TRUE(server.wait_received(3));
  const auto got = resizes();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r, std::make_pair(uint64_t{want.first}, uint64_t{want.second}));
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachLoop, AFrameForAnUnlistedPaneDrawsNothing) {
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  // A frame for the listed pane draws; its text shows that the frame was taken.
  proto::Frame listed = blank_frame(20, 60, 1200);
  listed.cells[0].c = U'Q';
  proto::Frame other = blank_frame(20, 60, 1200);
  other.cells[0].c = U'Z';
  // The unlisted pane's frame is sent first. Once the Q of the second frame is on the screen, the
  // first one has been handled too, so the missing Z is proof and not just a matter of timing.
  server.broadcast(frame_body(7, other));
  server.broadcast(frame_body(1, listed));
  ASSERT_TRUE(cl.h->wait_for_screen("Q")) << cl.h->screen();
  EXPECT_EQ(cl.h->screen().find('Z'), std::string::npos);
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachGuard, SigtermAndSighupLeaveTheTerminalRestored) {
  for (int sig : {SIGTERM, SIGHUP}) {
    // The modes switched on here give the exit path something to undo besides the client's own.
    auto& server = fake({replies({mode_sync_body("\x1b[?2004h\x1b[?1004h"), layout_body(20, 60)})});
    Client cl({"mux", "attach", "main"});
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?2004h")) << sig;
    const pid_t client = child_of(cl.h->pid());
    ASSERT_GT(client, 0);
    ::kill(client, sig);
    // The client's exit status follows the shell's convention for a signal: 143 for SIGTERM, 129
    // for SIGHUP. A plain death by the signal would give the wrapper the same number, so it is the
    // restored terminal that shows the handling at work.
    EXPECT_EQ(cl.exit_code(), 128 + sig);
    cl.expect_restored();
    (void)server;
  }
}

// The terminal's ground: painted right after raw mode goes on (before the
// alternate screen), reset on the way out when it was painted, and by SIGTERM
// in every case.
TEST(MuxAttachGround, TheGroundIsPaintedAtStartAndResetOnTheWayOut) {
  const fs::path pinned = tree() / "ground.toml";
  // Three colour settings in a row: the background (11), the foreground (10) and palette entry 0
  // (4;0), each closed by the string terminator ESC backslash. They are matched as one string, so
  // their order and adjacency are part of the test.
  const std::string painted = "\x1b]11;#141414\x1b\\\x1b]10;#e8e8e8\x1b\\\x1b]4;0;#404040\x1b\\";
  const std::string reset(kGroundReset);
  struct Case {
    const char* name;
    std::string toml;
    std::optional<std::string> colorfgbg;
    bool paint;
    int signal;
  };
  // COLORFGBG names foreground and background by palette number, so 0;15 reports a light ground,
  // which is left alone. A signal of 0 stands for a normal end by farewell. The file is written
  // anew for every case, so no setting carries over.
  for (const auto& c : std::vector<Case>{{"the dark default", "", std::nullopt, true, 0},
                                         {"a light terminal ground", "", "0;15", false, 0},
                                         {"painting off", "[mux]\npaint_background = false\n", std::nullopt, false, 0},
                                         {"painted, then SIGTERM", "", std::nullopt, true, SIGTERM},
                                         {"painting off, then SIGTERM", "[mux]\npaint_background = false\n",
                                          std::nullopt, false, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    jiv::testing::write_file(pinned, c.toml);
    auto& server = fake({replies({layout_body(20, 60)})});
    Client cl({"mux", "attach", "main"}, {{"JIV_CONFIG", pinned.string()}, {"COLORFGBG", c.colorfgbg}});
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
    if (c.signal != 0) {
      const pid_t client = child_of(cl.h->pid());
      ASSERT_GT(client, 0);
      ::kill(client, c.signal);
      EXPECT_EQ(cl.exit_code(), 128 + c.signal);
    } else {
      server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
      EXPECT_EQ(cl.exit_code(), 0);
    }
    const std::string b = cl.h->bytes();
    const auto screen = b.find("\x1b[?1049h");
    const auto ground = b.find(painted);
    if (c.paint) {
      ASSERT_NE(ground, std::string::npos);
      EXPECT_LT(ground, screen);
    } else {
      EXPECT_EQ(b.find("\x1b]11;"), std::string::npos);
    }
    const auto reset_at = b.rfind(reset);
    // A normal end resets the colours only if they were painted. With SIGTERM the reset is
    // expected even with painting off, so the last case has a reset and no paint.
    if (c.paint || c.signal == SIGTERM) {
      ASSERT_NE(reset_at, std::string::npos);
      EXPECT_GT(reset_at, screen);
    } else {
      EXPECT_EQ(reset_at, std::string::npos);
    }
    cl.expect_restored();
  }
}

TEST(MuxAttachReal, TheClientStartsTheServerShowsThePaneTypesAndDetaches) {
  // No server is scripted, so the client has to start the real one, which Client's destructor ends
  // afterwards.
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h);
  ASSERT_TRUE(cl.h->wait_for_screen("READY-42", 20s)) << cl.h->bytes();
  EXPECT_FALSE(cl.h->saw("previous session ended"));
  // The shell does the sum, so hi-42 does not occur in the typed line that is echoed. Finding it
  // proves that the command ran and its output came back.
  cl.h->keys("echo hi-$((40+2))\r");
  ASSERT_TRUE(cl.h->wait_for_screen("hi-42")) << cl.h->screen();
  cl.h->keys("stty size\r");
  // The first size the pane reports, whatever borders the layout gives it.
  std::smatch first;
  // A line with nothing but two numbers, apart from the borders or blanks that may surround them.
  // The pane's size is read from it and not assumed.
  static const std::regex size_line("\\n\\W*(\\d+) (\\d+)\\W*\\n");
  ASSERT_TRUE(jiv::testing::eventually([&] {
    // Static because the submatches in first point into this string and are read after the lambda
    // has returned; a local one would be gone by then.
    static std::string screen;
    screen = cl.h->screen();
    return std::regex_search(screen, first, size_line);
  }, 20s)) << cl.h->screen();
  const int first_rows = std::stoi(first[1]), first_cols = std::stoi(first[2]);
  // The pane keeps its borders: it grows by what the pane area grows.
  auto area = [](uint16_t r, uint16_t c) {
    client::View v(r, c, "main", client::LayoutView{});
    v.apply_settings(tree() / "work");
    return v.content_dims();
  };
  const auto small = area(24, 80), large = area(28, 90);
  // The pane's own share of the area is unknown, but its borders stay the same, so growth carries
  // over one to one: were 20 rows reported and the area 4 rows taller after the resize, 24 would
  // be expected.
  const std::string want =
      std::to_string(first_rows + large.first - small.first) + " " + std::to_string(first_cols + large.second - small.second);
  cl.h->resize(28, 90);
  EXPECT_TRUE(jiv::testing::eventually(
      [&] {
        // The command is typed again on every try, because one that runs before the new size has
        // reached the pane reports the old numbers.
        cl.h->keys("stty size\r");
        return cl.h->wait_for_screen(want, 300ms);
      },
      20s))
      << want << "\n" << cl.h->screen();
  // The detach file holds whole seconds since the epoch. Taking the time on both sides of the
  // detach bounds it without depending on how long the detach took.
  const auto before = now_secs();
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
  EXPECT_NE(cl.h->screen().find("jiv: detached; run jiv to reattach"), std::string::npos) << cl.h->screen();
  const auto secs = text::parse_decimal<uint64_t>(jiv::testing::read_file(tree() / "m" / "main.detach"));
  ASSERT_TRUE(secs);
  EXPECT_GE(*secs, before);
  EXPECT_LE(*secs, now_secs());
  cl.expect_restored();
}

using client::testing::client_logs;

TEST(MuxAttachEntry, TheDiagnosticLogIsWrittenOnlyForEndToEndRuns) {
  for (bool e2e : {false, true}) {
    // The mux directory is removed in each round so that the logs counted below are this round's
    // own.
    fs::remove_all(tree() / "m");
    auto& server = fake({replies({layout_body(20, 60)})});
    TermHarness::Env env;
    // An entry without a value takes the variable out of the client's environment and so cancels
    // the default 1.
    if (!e2e) env.emplace_back("JIV_E2E", std::nullopt);
    Client cl({"mux", "attach", "main"}, env);
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
    server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
    EXPECT_EQ(cl.exit_code(), 0);
    const auto logs = client_logs();
    ASSERT_EQ(logs.size(), e2e ? 1u : 0u);
    if (e2e) {
      EXPECT_NE(jiv::testing::read_file(logs[0]).find("connected to live server at " + sock().string()),
                std::string::npos);
    }
  }
}

TEST(MuxAttachEntry, APendingConfigWarningIsLoggedOnEveryStart) {
  const fs::path pinned = tree() / "pinned.toml";
  jiv::testing::write_file(pinned, "[mux]\n");
  // Both starts share one mux directory, so the log grows by one line each time: one after the
  // first start, two after the second. A client that replaced the log or warned only once would
  // fail the second count.
  for (int start = 1; start <= 2; ++start) {
    auto& server = fake({replies({layout_body(20, 60)})});
    Client cl({"mux", "attach", "main"}, {{"JIV_CONFIG", pinned.string()}});
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
    server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
    EXPECT_EQ(cl.exit_code(), 0);
    std::istringstream log(jiv::testing::read_file(tree() / "m" / "client-warnings.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(start));
    EXPECT_NE(lines.back().find("$JIV_CONFIG points at " + pinned.string()), std::string::npos) << lines.back();
  }
}

TEST(MuxAttachSetup, TheStartUpNoticeIsTheFirstWarningWithACountOfTheRest) {
  using Words = std::vector<std::string>;
  struct Case {
    Words keys;
    std::optional<std::string> theme;
    std::optional<std::string> notice;
  };
  // The number counts the warnings that are not shown: two from the keys and one from the theme
  // make three, hence k1 (+2 more). The theme's text appears only when the keys gave no warning.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"k1"}, std::nullopt, "k1"},
      {{}, "t", "t"},
      {{"k1"}, "t", "k1 (+1 more)"},
      {{"k1", "k2"}, std::nullopt, "k1 (+1 more)"},
      {{"k1", "k2"}, "t", "k1 (+2 more)"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_up_notice(c.keys, c.theme), c.notice) << ::testing::PrintToString(c.keys);
}

TEST(MuxAttachSetup, MotionOnlyOnATerminalOutsideCiAndReducedMotion) {
  using V = std::optional<std::string>;
  struct Case {
    bool terminal;
    V ci, reduced;
    bool allowed;
  };
  // An empty CI counts as unset. REDUCED_MOTION is trimmed, so a yes between blanks works, but its
  // case matters: TRUE in capitals does not stop the motion.
  const std::vector<Case> cases = {
      {true, std::nullopt, std::nullopt, true},  {false, std::nullopt, std::nullopt, false},
      {true, "true", std::nullopt, false},       {true, "", std::nullopt, true},
      {true, std::nullopt, " yes\t", false},     {true, std::nullopt, "1", false},
      {true, std::nullopt, "on", false},         {true, std::nullopt, "true", false},
      {true, std::nullopt, "no", true},          {true, std::nullopt, "TRUE", true},
      {true, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    // motion_allowed reads this process's environment, so both variables are set or cleared for
    // every case; otherwise the CI variable of the machine that runs the tests would decide the
    // result.
    jiv::testing::EnvScope env({{"CI", c.ci}, {"REDUCED_MOTION", c.reduced}});
    EXPECT_EQ(motion_allowed(c.terminal), c.allowed)
        << c.terminal << " CI=" << c.ci.value_or("-") << " REDUCED_MOTION=" << c.reduced.value_or("-");
  }
}

// A working agent's glyph spins where motion is allowed and stands still under REDUCED_MOTION.
TEST(MuxAttachSetup, TheSpinnerTurnsOnlyWhereMotionIsAllowed) {
  proto::AgentRow row;
  row.name = "spinner-a";
  row.pane_id = 1;
  row.badge = proto::AgentBadge::working;
  proto::SquadMeta squad = client::testing::workspace_w("/work/proj");
  // Returns which of the four spinner frames are on the screen at this moment. A single look
  // cannot show motion, so the caller gathers the results over time.
  auto glyphs = [](const std::string& screen) {
    std::set<std::string> seen;
    for (const char* frame : {"◑", "◒", "◐", "◓"})
      if (screen.find(frame) != std::string::npos) seen.insert(frame);
    return seen;
  };
  for (const bool reduced : {false, true}) {
    auto& server = fake({replies({client::testing::one_pane_layout(20, 60, {row}, squad)})});
    // Client sets CI to true by default, which would forbid motion in both rounds, so it is
    // cleared here and REDUCED_MOTION alone makes the difference.
    Client cl({"mux", "attach", "main"},
              {{"CI", std::nullopt}, {"REDUCED_MOTION", reduced ? std::optional<std::string>("1") : std::nullopt}},
              24, 100);
    ASSERT_TRUE(cl.h->wait_for_screen("spinner-a")) << cl.h->screen();
    std::set<std::string> seen;
    if (!reduced) {
      EXPECT_TRUE(jiv::testing::eventually(
          [&] {
            for (const auto& g : glyphs(cl.h->screen())) seen.insert(g);
            // Two different frames seen at different moments prove that the glyph changes; one
            // alone could just as well be a still picture.
            return seen.size() >= 2;
          },
          20s))
          << cl.h->screen();
    } else {
      // A spinner that turned would have replaced the still glyph within this second, so the check
      // after it would find one of the frames.
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(glyphs(cl.h->screen()).empty()) << cl.h->screen();
      EXPECT_NE(cl.h->screen().find("●"), std::string::npos) << cl.h->screen();
    }
    server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
    EXPECT_EQ(cl.exit_code(), 0);
  }
}

// Two bad key bindings and an unknown theme: the first binding's warning, with
// the other two counted, shows once the screen is drawn and goes by itself.
TEST(MuxAttachSetup, ConfigWarningsShowAsOneNoticeAfterTheFirstDraw) {
  const fs::path config = tree() / "warned.toml";
  jiv::testing::write_file(config, "[mux]\ntheme = \"no-such-theme\"\n[mux.keys]\nbogus-one = \"x\"\nbogus-two = \"y\"\n");
  fake({replies({layout_body(20, 60)})});
  // The terminal is 200 columns wide so that the whole notice fits on one row and can be found as
  // one string.
  Client cl({"mux", "attach", "main"}, {{"JIV_CONFIG", config.string()}}, 24, 200);
  const std::string notice = "config.mux.keys.bogus-one: no such action (see `prefix+?` for the list) (+2 more)";
  ASSERT_TRUE(cl.h->wait_for_screen(notice)) << cl.h->screen();
  EXPECT_EQ(cl.h->screen().find("unknown mux theme"), std::string::npos) << "the theme's warning comes last";
  EXPECT_TRUE(jiv::testing::eventually([&] { return cl.h->screen().find(notice) == std::string::npos; }, 20s))
      << cl.h->screen();
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

// The sideline view saved as the Messages board opens that board at attach;
// saved as the agents' list, the panes show as ever.
TEST(MuxAttachSetup, ASavedMessagesBoardComesBackOpen) {
  for (const bool messages : {true, false}) {
    // The saved view lies in the directory that JIV_AGENTS_HOME names and must be written before
    // the client starts, since the board is expected open at attach.
    jiv::testing::write_file(tree() / "a" / "mux-view.json",
                             messages ? R"({"sideline_view":"messages"})" : R"({"sideline_view":"agents"})");
    auto& server = fake({replies({layout_body(20, 60)})});
    Client cl({"mux", "attach", "main"}, {}, 30, 120);
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
    if (messages)
      EXPECT_TRUE(cl.h->wait_for_screen("Agents \u00b7 last")) << cl.h->screen();
    else
      EXPECT_TRUE(cl.h->wait_for_screen("+ new workspace")) << cl.h->screen();
    EXPECT_EQ(cl.h->screen().find("Agents \u00b7 last") != std::string::npos, messages) << cl.h->screen();
    // The open board holds the keyboard, prefix and all: the server ends the session.
    server.broadcast(text_msg(proto::ServerVariant::Bye, "done"));
    EXPECT_EQ(cl.exit_code(), 0);
  }
}

// A search that found nothing rings the terminal's bell once; one with matches does not.
TEST(MuxAttachLoop, ASearchWithNoMatchRingsOnce) {
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  auto search = [](uint64_t total, uint64_t current) {
    return body(proto::ServerMsg{proto::ServerVariant::SearchResult,
                                 {proto::Value(uint64_t{1}), proto::Value(total), proto::Value(current)}});
  };
  // Counts bell bytes in everything written so far. Only the difference between two moments is
  // used, so bells from the set-up do no harm.
  auto bells = [&] {
    const std::string b = cl.h->bytes();
    return std::count(b.begin(), b.end(), '\x07');
  };
  // The two notices serve as marks. Messages are handled in the order sent, so BEFORE-1 on the
  // screen fixes the starting count, and AFTER-2 tells that both search results were dealt with.
  server.broadcast(text_msg(proto::ServerVariant::Notice, "BEFORE-1"));
  ASSERT_TRUE(cl.h->wait_for_screen("BEFORE-1"));
  const auto before = bells();
  server.broadcast(search(0, 0));
  server.broadcast(search(4, 2));
  server.broadcast(text_msg(proto::ServerVariant::Notice, "AFTER-2"));
  ASSERT_TRUE(cl.h->wait_for_screen("AFTER-2"));
  EXPECT_EQ(bells() - before, 1);
  server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
  EXPECT_EQ(cl.exit_code(), 0);
}

// A stop from the row menu arms a stamp on the agent's row; the server's notice
// naming the agent resolves it, so the outcome stays on that row.
TEST(MuxAttachLoop, AServerNoticeNamingAStoppedAgentStampsItsRow) {
  auto& server = fake(
      {replies({client::testing::one_pane_layout(20, 60, {client::testing::alpha()}, client::testing::workspace_w())})});
  Client cl({"mux", "attach", "main"}, {}, 30, 120);
  ASSERT_TRUE(cl.h->wait_for_screen("alpha")) << cl.h->screen();
  int row = -1, col = -1;
  // Looks for the name from the second row on and near the left edge, where the agents' rows are,
  // so that the same word further right is not taken for the row.
  for (int r = 1; r < 30 && row < 0; ++r)
    if (const auto at = cl.h->row(r).find("alpha"); at != std::string::npos && at < 40) {
      row = r;
      // The position found is a byte offset, while the mouse needs a column. Glyphs in front of
      // the name take several bytes each, so the text before it is measured in display columns.
      col = static_cast<int>(chrome::str_cols(cl.h->row(r).substr(0, at)));
    }
  ASSERT_GE(row, 0) << cl.h->screen();
  // Mouse reports count from 1 and give the column first. The extra column aims at the second
  // letter of the name: were it found at column 3 of row 5, both from 0, the report would carry
  // 5;6.
  const std::string cell = std::to_string(col + 2) + ";" + std::to_string(row + 1);
  const std::size_t base = server.received().size();
  // A press (M) and release (m) of button 2, the right one, in the SGR mouse form. This opens the
  // row's menu, in which s picks Stop.
  cl.h->keys("\x1b[<2;" + cell + "M\x1b[<2;" + cell + "m");
  ASSERT_TRUE(cl.h->wait_for_screen("Stop")) << cl.h->screen();
  cl.h->keys("s");
  ASSERT_TRUE(jiv::testing::eventually(
      [&] {
        for (const auto& m : server.received())
          if (m.body.find("StopAgent") != std::string::npos) return true;
        return false;
      },
      20s))
      << cl.h->screen();
  EXPECT_GT(server.received().size(), base);
  // A notice naming another agent glued to the name leaves the stamp armed.
  server.broadcast(text_msg(proto::ServerVariant::Notice, "stop alpha2: done"));
  server.broadcast(text_msg(proto::ServerVariant::Notice, "stop alpha: failed"));
  // The failed outcome carries a cross. Had the notice for alpha2, sent first, settled the stamp,
  // a tick with that name would have appeared instead, which the next check rules out.
  EXPECT_TRUE(cl.h->wait_for_screen("✗ stop alpha: failed")) << cl.h->screen();
  EXPECT_EQ(cl.h->screen().find("✓ stop alpha2"), std::string::npos) << cl.h->screen();
  server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
  EXPECT_EQ(cl.exit_code(), 0);
}

// The tab the NewTab key makes is named as it appears: the layout still showing the
// old tab opens nothing, the one whose active tab is the new one opens its naming modal.
TEST(MuxAttachLoop, ATabMadeFromTheKeysOpensItsNamingModalWhenItShows) {
  proto::SquadMeta before = client::testing::workspace_w();
  auto& server = fake({replies({client::testing::one_pane_layout(20, 60, {}, before)})});
  Client cl({"mux", "attach", "main"}, {}, 30, 120);
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  cl.h->keys("\x02" "c");
  ASSERT_TRUE(jiv::testing::eventually(
      [&] {
        for (const auto& m : server.received())
          if (m.body == R"({"Command":"NewTab"})") return true;
        return false;
      },
      20s));
  // The unchanged layout is followed by a notice as a mark: when SAME-TABS is on the screen, the
  // layout before it has been handled, and a missing modal means that it was not opened.
  server.broadcast(client::testing::one_pane_layout(20, 60, {}, before));
  server.broadcast(text_msg(proto::ServerVariant::Notice, "SAME-TABS"));
  ASSERT_TRUE(cl.h->wait_for_screen("SAME-TABS"));
  EXPECT_EQ(cl.h->screen().find("rename tab"), std::string::npos) << cl.h->screen();
  proto::SquadMeta after = before;
  proto::TabMeta made;
  made.id = 11;
  made.panes.push_back(proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt});
  after.tabs.push_back(made);
  // The active tab is given by its position in the list, counted from 0, and not by its id, which
  // is 11 for the tab just added.
  after.active_tab = 1;
  server.broadcast(client::testing::one_pane_layout(20, 60, {}, after));
  EXPECT_TRUE(cl.h->wait_for_screen("rename tab")) << cl.h->screen();
  server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachInput, TheEndOfInputDetachesWithoutADetachFile) {
  // The client reads a terminal of its own, whose other side the test then closes.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[64];
  ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
  auto& server = fake({replies({layout_body(20, 60)})});
  // The wrapper takes the client's input from this second terminal, while its output stays on the
  // harness's. The input can thus end while the screen is still there to be read.
  Client cl({"mux", "attach", "main"}, {{"STDIN_FROM", name}});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h")) << cl.h->bytes();
  ASSERT_TRUE(server.wait_received(1));
  ::close(slave);
  ::close(master);
  EXPECT_EQ(cl.exit_code(), 0);
  EXPECT_NE(cl.flat().find("jiv: stdin ended (closed or read error); detached"), std::string::npos) << cl.h->bytes();
  EXPECT_FALSE(fs::exists(tree() / "m" / "main.detach"));
  // The end of the input leaves no trace of a chosen detach: no Detach message to the server and
  // no detach file, from which the next attach would work out an absence.
  for (const auto& r : server.received()) EXPECT_NE(r.variant, "Detach");
}

// The environment the server the client started runs with.
std::string server_environ() {
  std::ifstream pidfile(tree() / "m" / "main.pid");
  std::string text;
  pidfile >> text;
  std::ifstream env("/proc/" + text.substr(0, text.find(':')) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  // The kernel separates the entries with NUL bytes. Turned into line breaks, with one more in
  // front, every entry can be searched for as a whole line, so a name cannot match in the middle
  // of another one.
  for (auto& c : all)
    if (c == '\0') c = '\n';
  return "\n" + all;
}

TEST(MuxAttachReal, AStaleSocketStartsAFreshServerWithTheEnvironmentItIsGranted) {
  fs::create_directories(tree() / "m");
  fs::permissions(tree() / "m", fs::perms::owner_all);
  {
    // Bound and closed: the mark an ended server leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock().c_str());
    // Closing a bound socket does not remove its file. What stays behind refuses connections, and
    // the client must take that as an ended session and start a new server.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  fs::create_directories(tree() / "work" / ".git");
  // The values are written with blanks around them, and the server's environment must show them
  // trimmed: off and web. The same two variables are cleared for the client, so that the file is
  // the only source.
  jiv::testing::write_file(tree() / "work" / ".jiv" / "config.toml",
                           "[mux]\nshell_integration = \" off \"\n[project]\nid = \" web \"\n");
  Client cl({"mux", "attach", "main"}, {{"JIV_OWNER_SESSION", std::string(129, 's')},
                                        {"JIV_MUX_SHELL_INTEGRATION", std::nullopt},
                                        {"JIV_BOARD_SCOPE", std::nullopt}});
  ASSERT_TRUE(cl.h->wait_for_screen("READY-42", 20s)) << cl.h->bytes();
  EXPECT_NE(cl.flat().find("jiv: previous session ended; starting a fresh one"), std::string::npos);
  const std::string env = server_environ();
  // The client was given an owner variable, and no variable with that prefix may reach the server
  // it starts.
  EXPECT_EQ(env.find("\nJIV_OWNER_"), std::string::npos) << env;
  EXPECT_NE(env.find("\nJIV_MUX_SHELL_INTEGRATION=off\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nJIV_BOARD_SCOPE=web\n"), std::string::npos) << "the client's resolved scope, in its wire form";
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachReal, AScopeTheClientWasGivenReachesTheServerUnchanged) {
  fs::create_directories(tree() / "work" / ".git");
  jiv::testing::write_file(tree() / "work" / ".jiv" / "config.toml", "[project]\nid = \"web\"\n");
  Client cl({"mux", "attach", "main"}, {{"JIV_BOARD_SCOPE", " b, a "}});
  ASSERT_TRUE(cl.h->wait_for_screen("READY-42", 20s)) << cl.h->bytes();
  const std::string env = server_environ();
  // A scope from the environment is passed on byte for byte, blanks and order included, and wins
  // over the project's id; only the scope taken from the file is rewritten.
  EXPECT_NE(env.find("\nJIV_BOARD_SCOPE= b, a \n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nJIV_BOARD_SCOPE=web\n"), std::string::npos) << env;
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachReal, AKilledServerEndsTheSession) {
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_screen("READY-42", 20s)) << cl.h->bytes();
  std::ifstream pidfile(tree() / "m" / "main.pid");
  std::string text;
  pidfile >> text;
  const pid_t server = std::stoi(text.substr(0, text.find(':')));
  // Guards the signal: a pid of 0 or below addresses whole groups of processes, and 1 is the
  // system's first process.
  ASSERT_GT(server, 1);
  ::kill(server, SIGKILL);
  // Once a layout was shown, a server that goes away is the end of the session and not an error,
  // so the code is 0. A close before the first layout gives 1.
  EXPECT_EQ(cl.exit_code(), 0);
  EXPECT_NE(cl.h->screen().find("jiv: session ended (server closed)"), std::string::npos) << cl.h->screen();
  cl.expect_restored();
}

TEST(MuxAttachInput, EscAloneLeavesAfterTheWaitAndASplitSequenceAsOne) {
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  // Collects the bytes of the Input messages alone, one entry for each message, so that the test
  // sees not only which keys left but also how they were grouped.
  auto inputs = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.received())
      if (r.variant == "Input") {
        auto m = proto::decode_message<proto::ClientMsg>(std::string_view(r.body));
        const auto& b = std::get<proto::Bytes>(m->fields[0].data);
        out.emplace_back(b.begin(), b.end());
      }
    return out;
  };
  // A lone Esc may be the start of a longer sequence, so the client holds it back for a moment. No
  // other key follows here, so its arrival shows that the wait ended by itself.
  cl.h->keys("\x1b");
  ASSERT_TRUE(server.wait_received(2));
  EXPECT_EQ(inputs(), std::vector<std::string>{"\x1b"});
  // An escape sequence read whole leaves whole.
  cl.h->keys("\x1b[A");
  ASSERT_TRUE(server.wait_received(3));
  EXPECT_EQ(inputs(), (std::vector<std::string>{"\x1b", "\x1b[A"}));
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

// The digest's calls of the stand-in; the questions' background listings log there too.
std::string calls() {
  std::string digest, line;
  std::istringstream all(jiv::testing::read_file(tree() / "fake" / "calls.jsonl"));
  while (std::getline(all, line))
    if (line.find("[\"digest\"") != std::string::npos) digest += line + "\n";
  return digest;
}

TEST(MuxAttachDigest, ALongAbsenceShowsTheDigestAndAShortOneRunsNothing) {
  struct Case {
    const char* what;
    uint64_t away;
    TermHarness::Env env;
    bool runs;
  };
  // The limit lies between the two: 660 seconds away runs the digest, 540 does not.
  const std::vector<Case> cases = {
      {"11 minutes", 660, {}, true},
      {"9 minutes", 540, {}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(tree() / "fake");
    const uint64_t since = now_secs() - c.away;
    jiv::testing::write_file(tree() / "m" / "main.detach", std::to_string(since));
    // The workspace's path ends in a slash, and the digest must still be asked for the session
    // proj, the last part of the path. The detach time is passed on unchanged as the since value.
    auto& server = fake({replies({layout_body(20, 60, "/work/proj/")})});
    Client cl({"mux", "attach", "main"}, {{"FAKE_DIGEST_LINES", "[\"alpha finished\", \"b\"]"}}, 24, 100);
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
    if (c.runs) {
      ASSERT_TRUE(cl.h->wait_for_screen("while you were gone")) << cl.h->screen();
      EXPECT_TRUE(cl.h->wait_for_screen("alpha finished"));
      EXPECT_TRUE(cl.h->wait_for_screen("(any key to dismiss)"));
      EXPECT_NE(calls().find("[\"digest\",\"--session\",\"proj\",\"--since-epoch\",\"" + std::to_string(since) +
                             "\",\"--json\"]"),
                std::string::npos)
          << calls();
    }
    server.broadcast(text_msg(proto::ServerVariant::Bye, "x"));
    EXPECT_EQ(cl.exit_code(), 0);
    if (!c.runs) {
      // Read after the client has exited, so a call made at any time during the session would show
      // up here.
      EXPECT_EQ(calls(), "") << c.what;
    }
  }
}

TEST(MuxAttachDigest, SwitchedOffOrHungOrBadlyNamedShowsNoDigest) {
  fs::create_directories(tree() / "proj" / ".git");
  struct Case {
    const char* what;
    std::string session;
    std::string config;
    TermHarness::Env env;
    bool runs;
  };
  // Three ways to end up without a digest: switched off by the workspace's config, an answer that
  // takes 2 seconds, and a session name with two dots. Only the slow one makes the call.
  const std::vector<Case> cases = {
      {"off", "main", "[mux]\nattach_digest = \"off\"\n", {}, false},
      {"hung", "main", "", {{"FAKE_DIGEST_DELAY_MS", "2000"}}, true},
      {"dots", "a..b", "", {}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(tree() / "fake");
    fs::remove_all(tree() / "m");
    jiv::testing::write_file(tree() / "proj" / ".jiv" / "config.toml", c.config);
    // An hour away, well past the limit, so that the digest's absence is due to the case and not
    // to a short break. It must be written after the mux directory was cleared.
    jiv::testing::write_file(tree() / "m" / (c.session + ".detach"), std::to_string(now_secs() - 3600));
    const fs::path s = tree() / "m" / (c.session + ".sock");
    fs::permissions(s.parent_path(), fs::perms::owner_all);
    fakes::MuxServer server(s, {replies({layout_body(20, 60, (tree() / "proj").string())})});
    Client cl({"mux", "attach", c.session}, c.env);
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h")) << c.what << cl.h->bytes();
    ASSERT_TRUE(server.wait_received(1));
    // A detach writes the detach file, except for a name that may not have one.
    const std::string before = jiv::testing::read_file(tree() / "m" / (c.session + ".detach"));
    cl.h->keys("\x02" "d");
    EXPECT_EQ(cl.exit_code(), 0) << c.what;
    EXPECT_FALSE(cl.h->saw("while you were gone")) << c.what;
    EXPECT_EQ(calls().empty(), !c.runs) << c.what << calls();
    const std::string after = jiv::testing::read_file(tree() / "m" / (c.session + ".detach"));
    if (c.session == "a..b") {
      // For the name with dots the file still holds the hour-old time after the detach; for the
      // others the new time must have replaced it.
      EXPECT_EQ(after, before);
    } else {
      EXPECT_NE(after, before) << c.what;
    }
  }
}

TEST(MuxAttachDigest, TheStandInAnswersDigestAndRefusesOtherVerbs) {
  const std::string fake_agents = jiv::testing::fake_bin("jiv-agents").string();
  jiv::testing::RunOptions opts;
  opts.env = {{"JIV_FAKE_DIR", (tree() / "f").string()}, {"FAKE_DIGEST_LINES", "[\"a\"]"}};
  auto digest = jiv::testing::run({fake_agents, "digest", "--session", "p", "--since-epoch", "1", "--json"}, opts);
  EXPECT_EQ(digest.exit_code, 0);
  // All three lines come out 20 columns wide, the width of the closing line: the title has 19
  // characters and gets one blank, the single letter gets 19.
  EXPECT_EQ(lines_from_json(digest.out),
            (std::vector<std::string>{"while you were gone ", "a" + std::string(19, ' '), "(any key to dismiss)"}));
  auto other = jiv::testing::run({fake_agents, "ls"}, opts);
  EXPECT_EQ(other.exit_code, 2);
}

}  // namespace
}  // namespace jiv::mux_client

namespace jiv::mux_client {
namespace {

// Clock ticks of CPU the process has used, user and system.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in brackets and may itself hold blanks or brackets, so the split
  // starts after the last closing one. The first word is then field 3 of the file, which puts user
  // time, field 14, at index 11 and system time, field 15, at 12.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(MuxAttachTimers, ANoticeGoesAwayByItselfAndAnIdleClientDoesNoWork) {
  auto& server = fake({replies({layout_body(20, 60)})});
  Client cl({"mux", "attach", "main"});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  server.broadcast(text_msg(proto::ServerVariant::Notice, "NOTICE-7"));
  ASSERT_TRUE(cl.h->wait_for_screen("NOTICE-7"));
  EXPECT_TRUE(jiv::testing::eventually([&] { return cl.h->screen().find("NOTICE-7") == std::string::npos; }, 20s))
      << cl.h->screen();
  const pid_t client = child_of(cl.h->pid());
  ASSERT_GT(client, 0);
  // Nothing pending: the loop waits without timers, so its CPU time stands still.
  const std::size_t bytes_before = cl.h->bytes().size();
  const long before = cpu_ticks(client);
  std::this_thread::sleep_for(3s);
  // One tick of slack covers the rounding of the counter. A loop that woke up regularly would
  // gather more over the three seconds.
  EXPECT_LE(cpu_ticks(client) - before, 1);
  EXPECT_EQ(cl.h->bytes().size(), bytes_before) << "an idle client drew";
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachReader, UnderAFrameFloodKeysStillLeaveAndMemoryStaysFlat) {
  auto& server = fake({replies({layout_body(20, 60)})});
  // Under AddressSanitizer freed memory is held back in a quarantine, which would
  // read as growth here; without it the client's resident size means what it does
  // in a plain build. Other builds ignore the variable.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Client cl({"mux", "attach", "main"},
            {{"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0"}});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  const pid_t client = child_of(cl.h->pid());
  ASSERT_GT(client, 0);
  std::vector<std::string> frames;
  // Four frames with different letters sent in turn, so no frame equals the one before it and the
  // client cannot skip it as unchanged.
  for (char32_t c : {U'a', U'b', U'c', U'd'}) {
    proto::Frame f = blank_frame(20, 60, 1200);
    for (auto& cell : f.cells) cell.c = c;
    frames.push_back(frame_body(1, f));
  }
  constexpr int kFlood = 10000;
  std::atomic<int> sent{0};
  long rss_early = 0;
  std::thread flood([&] {
    for (int i = 0; i < kFlood; ++i) {
      server.broadcast(frames[static_cast<std::size_t>(i) % frames.size()]);
      sent = i + 1;
      // The first reading is taken after 1000 frames, when buffers have grown to their working
      // size, so the comparison leaves out the set-up. The plain variable is read only after the
      // join, which makes the write visible.
      if (i == 1000) rss_early = rss_kib(client);
    }
  });
  ASSERT_TRUE(jiv::testing::eventually([&] { return sent.load() > 200; }, 20s));
  cl.h->keys("k");
  bool input_seen = false;
  int sent_when_seen = 0;
  jiv::testing::eventually(
      [&] {
        for (const auto& r : server.received())
          if (r.variant == "Input") input_seen = true;
        // The count is read after the messages were looked through, so it can only be too high and
        // never flatters the client. Polling every millisecond keeps it close to the moment when
        // the key arrived.
        sent_when_seen = sent.load();
        return input_seen;
      },
      60s, std::chrono::milliseconds(1));
  flood.join();
  const long rss_late = rss_kib(client);
  EXPECT_TRUE(input_seen);
  // The key left while the flood was still being read, not after it.
  EXPECT_LT(sent_when_seen, kFlood);
  ASSERT_GT(rss_early, 0);
  // The limit is 8 MiB for the roughly 9000 frames between the two readings, less than 1 KiB for
  // each frame of 1200 cells. Frames that piled up in the client would go past it.
  EXPECT_LT(rss_late - rss_early, 8 * 1024) << rss_early << " KiB then " << rss_late << " KiB";
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

// A search path of its own: the shell the harness needs and the programs a test names, nothing
// the machine happens to have (a clipboard program there would take the copies).
fs::path own_path(const std::vector<std::pair<std::string, fs::path>>& programs) {
  const fs::path dir = tree() / "own-path";
  fs::create_directories(dir);
  // The wrapper script needs these to run the client and report its modes. Creating a link fails
  // if the name already exists, so a test that calls this a second time has to remove the
  // directory first.
  for (const char* tool : {"sh", "stty", "tr", "cat", "readlink", "printf"})
    if (auto found = bounded_cmd::search_env_path(tool)) fs::create_symlink(*found, dir / tool);
  for (const auto& [name, target] : programs) fs::create_symlink(target, dir / name);
  return dir;
}

// The children ledger of the programs the client starts stays in the test's tree.
std::pair<std::string, std::optional<std::string>> own_tmp() {
  fs::create_directories(tree() / "tmp");
  return {"TMPDIR", (tree() / "tmp").string()};
}

// Every attach probes the update state once, and opening the sideline menu asks
// for one more; the probe is `jiv doctor update --check` of the program JIV_BIN names.
TEST(MuxAttachUpdate, TheAttachProbesOnceAndTheSidelineMenuAsksAgain) {
  fake({replies({layout_body(20, 60)})});
  const fs::path log = tree() / "jiv-bin.log";
  const fs::path bin = tree() / "jiv-bin";
  // Writes down every call and answers only the expected arguments; any other call fails with code
  // 1. The log thus tells how often the client asked, whatever it made of the answer.
  jiv::testing::write_file(bin, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                    "'\n[ \"$*\" = 'doctor update --check' ] || exit 1\n"
                                    "printf '%s\\n' '{\"update_ready\": false, \"guidance\": \"nothing to do\"}'\n");
  fs::permissions(bin, fs::perms::owner_all);
  auto probes = [&] {
    std::istringstream in(jiv::testing::read_file(log));
    int n = 0;
    // Only lines that match in full are counted; each comparison adds 0 or 1.
    for (std::string line; std::getline(in, line);) n += line == "doctor update --check";
    return n;
  };
  Client cl({"mux", "attach", "main"}, {{"PATH", own_path({}).string()}, {"JIV_BIN", bin.string()}, own_tmp()});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  ASSERT_TRUE(jiv::testing::eventually([&] { return probes() == 1; }, 20s)) << probes();
  cl.h->keys("\x02" "P");
  ASSERT_TRUE(cl.h->wait_for_screen("menu", 20s)) << cl.h->screen();
  ASSERT_TRUE(jiv::testing::eventually([&] { return probes() == 2; }, 20s)) << probes();
  cl.h->keys("\x1b");
  // The menu takes the keys while it is open. The prefix and d are sent only after its detach
  // entry has left the screen, so that they reach the session.
  ASSERT_TRUE(jiv::testing::eventually([&] { return !cl.h->find("detach"); }, 20s)) << cl.h->screen();
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0) << cl.h->screen();
  EXPECT_EQ(probes(), 2);
}

TEST(MuxAttachClipboard, AServerCopyReachesTheClipboardProgramElseTheTerminal) {
  const std::string text = "\u00e9\u00e8\u00ea\u00eb\u00e0";  // five characters, ten bytes
  {
    auto& server = fake({replies({layout_body(20, 60)})});
    const fs::path path = own_path({{"xclip", jiv::testing::fake_bin("xclip")}});
    Client cl({"mux", "attach", "main"}, {{"PATH", path.string()}, {"DISPLAY", ":0"}, own_tmp()});
    ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
    server.broadcast(text_msg(proto::ServerVariant::Copy, text));
    // The notice counts characters and not bytes: 5 for a text of 10 bytes.
    ASSERT_TRUE(cl.h->wait_for_screen("copied 5 chars", 20s)) << cl.h->screen();
    EXPECT_EQ(jiv::testing::read_file(tree() / "fake" / "xclip" / "clipboard"), text);
    EXPECT_EQ(cl.h->bytes().find("\x1b]52;"), std::string::npos) << "a program took it: no sequence";
    cl.h->keys("\x02" "d");
    EXPECT_EQ(cl.exit_code(), 0);
  }
  // The second half builds the same directory again, and the links from the first would be in the
  // way.
  fs::remove_all(tree() / "own-path");
  auto& server = fake({replies({layout_body(20, 60)})});
  // No X display: the stand-in refuses, and the terminal's own sequence carries the text.
  Client cl({"mux", "attach", "main"}, {{"PATH", own_path({{"xclip", jiv::testing::fake_bin("xclip")}}).string()},
                                        {"DISPLAY", std::nullopt},
                                        own_tmp()});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  server.broadcast(text_msg(proto::ServerVariant::Copy, text));
  // The fallback is the terminal's clipboard sequence 52 with the text in base64: 10 bytes become
  // 16 characters, the last two of them padding.
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b]52;c;w6nDqMOqw6vDoA==\x07", 20s));
  ASSERT_TRUE(cl.h->wait_for_screen("copied 5 chars", 20s)) << cl.h->screen();
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachLinks, FilesGoToTheOpenerAndItsOutcomeIsTheNotice) {
  auto& server = fake({replies({layout_body(20, 60)})});
  const fs::path opener = tree() / "xdg-open";
  // Writes down its arguments and exits with 3 for one path, which gives the client a failure
  // whose code can be looked for in the notice.
  jiv::testing::write_file(opener, "#!/bin/sh\necho \"$@\" >> '" + (tree() / "xdg-open.log").string() +
                                       "'\n[ \"$1\" = /tmp/fail.txt ] && exit 3\nexit 0\n");
  fs::permissions(opener, fs::perms::owner_all);
  Client cl({"mux", "attach", "main"}, {{"PATH", own_path({{"xdg-open", opener}}).string()}, own_tmp()});
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  server.broadcast(text_msg(proto::ServerVariant::OpenLink, "jiv-file:/tmp/x.txt:12"));
  ASSERT_TRUE(cl.h->wait_for_screen("opened jiv-file:/tmp/x.txt:12", 20s)) << cl.h->screen();
  // The link ends in :12, which is cut off before the opener is called, while the notice repeats
  // the link in full.
  EXPECT_EQ(jiv::testing::read_file(tree() / "xdg-open.log"), "/tmp/x.txt\n") << "the path alone";
  // Marks the end of the output so far, so that the bell is searched for only in what the failed
  // opening adds.
  const std::size_t before = cl.h->bytes().size();
  server.broadcast(text_msg(proto::ServerVariant::OpenLink, "jiv-file:/tmp/fail.txt"));
  ASSERT_TRUE(cl.h->wait_for_screen("open failed: open exited 3", 20s)) << cl.h->screen();
  EXPECT_NE(cl.h->bytes().find('\x07', before), std::string::npos) << "a failure rings the bell";
  server.broadcast(text_msg(proto::ServerVariant::OpenLink, "jiv-sender:ghost"));
  ASSERT_TRUE(cl.h->wait_for_screen("sender ghost: no session found", 20s)) << cl.h->screen();
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachLinks, ASenderLinkOpensThePlacementMenuOfItsAgent) {
  proto::AgentRow ada;
  ada.name = "ada";
  ada.attach_id = "att-ada";
  ada.badge = proto::AgentBadge::working;
  proto::SquadMeta squad = client::testing::workspace_w("/work/proj");
  // With the tabs emptied and no pane id on the row, the agent has no pane in this layout, and the
  // link leads to the menu that asks where to put it.
  squad.tabs.clear();
  auto& server = fake({replies({client::testing::one_pane_layout(20, 60, {ada}, squad)})});
  Client cl({"mux", "attach", "main"}, {own_tmp()}, 24, 100);
  ASSERT_TRUE(cl.h->wait_for_bytes("\x1b[?1049h"));
  server.broadcast(text_msg(proto::ServerVariant::OpenLink, "jiv-sender:ada"));
  ASSERT_TRUE(cl.h->wait_for_screen("Open ada", 20s)) << cl.h->screen();
  EXPECT_TRUE(cl.h->find("Split right")) << cl.h->screen();
  EXPECT_TRUE(cl.h->find("Mod pane (needs the Claude Code mod)")) << cl.h->screen();
  cl.h->keys("\x1b");
  ASSERT_TRUE(jiv::testing::eventually([&] { return !cl.h->find("Open ada"); }, 20s)) << cl.h->screen();
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

TEST(MuxAttachMeter, TheStatusRowShowsTheSamplersLineWithThisMachinesRecord) {
  auto& server = fake({replies({layout_body(20, 60)})});
  (void)server;
  jiv::testing::write_file(tree() / "work" / ".jiv" / "config.toml",
                           "[resource_meter]\nenabled = true\nrefresh_seconds = 1\n");
  // The record's file is named after the machine. This chain of machine id, host name and fixed
  // name must come to the same result as the client's own, or the memory and workers parts of the
  // line would be missing.
  std::string host = claims::machine_id();
  if (host.empty()) host = claims::hostname();
  if (host.empty()) host = "unknown-host";
  jiv::testing::write_file(tree() / "a" / "capacity" / (host + ".json"),
                           R"({"memory": {"total_gb": 16, "used_fraction": 0.61}, "effective": 3, "ceiling": 6,)"
                           R"( "workers_live": 2})");
  const fs::path sampler = tree() / "vizira";
  // Prints one sample a second without end. Together with the record it gives the expected line:
  // 0.234 becomes 23%, 11.6 is rounded to 12 W, 0.61 is 61% full, and 2, 3 and 6 are the live
  // workers, the cap and the ceiling.
  jiv::testing::write_file(sampler, "#!/bin/sh\necho \"$*\" >> '" + (tree() / "vizira.log").string() +
                                        "'\nwhile echo '{\"cpu_usage_pct\": 0.234, \"sys_power\": 11.6}'; do sleep 1; done\n");
  fs::permissions(sampler, fs::perms::owner_all);
  // The sampler script calls sleep, which the private search path does not hold by default.
  const fs::path path = own_path({{"vizira", sampler}, {"sleep", *bounded_cmd::search_env_path("sleep")}});
  Client cl({"mux", "attach", "main"}, {{"PATH", path.string()}, own_tmp()}, 24, 120);
  ASSERT_TRUE(cl.h->wait_for_screen("│ CPU 23% busy · 12 W · memory 61% full · workers 2 live, cap 3 of 6", 20s))
      << cl.h->screen();
  // The refresh of 1 second from the config arrives as an interval of 1000 milliseconds. The log
  // must hold exactly this one line, so the sampler was started once and kept running.
  EXPECT_EQ(jiv::testing::read_file(tree() / "vizira.log"), "pipe -s 0 -i 1000\n");
  cl.h->keys("\x02" "d");
  EXPECT_EQ(cl.exit_code(), 0);
}

}  // namespace
}  // namespace jiv::mux_client
