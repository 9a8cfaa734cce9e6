// The real jiv program serving a session, spoken to over its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/version/version.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "mux/records/checks.h"
#include "mux/session/session.h"
#include "graph/store/testing/graph_test_util.h"
#include "mux/grid/pane.h"
#include "mux/session/testing/wire_client.h"
#include "mux/wire/messages.h"
#include "os/process_owner/process_owner.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;

// One server process with its standard error in a file; `address_space`, when
// given, is the most memory (in bytes of address space) the process may map.
class Server {
 public:
  // Starts the program and returns right after the fork, so a caller has to use wait_for or
  // exit_code before it relies on the server. An `env` entry with a value is set in the child and
  // an entry holding nullopt is removed from it. The test's own environment is never changed,
  // because the work is done between fork and exec.
  explicit Server(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                  std::optional<rlim_t> address_space = std::nullopt)
      : err_(tree() / ("server" + std::to_string(++count_) + ".err")) {
    // try_emplace keeps an entry the caller already made, a nullopt one too. That is how a test
    // can run the server with JIV_MUX_DIR unset instead of pointed at the tree.
    env.try_emplace("JIV_MUX_DIR", (tree() / "m").string());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (address_space) {
        const rlimit lim{*address_space, *address_space};
        // The soft and the hard limit are the same number, so an unprivileged server cannot raise
        // the soft one again. Exit status 126 tells a limit that could not be set from 127, an
        // exec that failed; both reach the test through exit_code.
        if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
      }
      for (auto& [k, v] : env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      // The argument strings must all be in place before their data pointers are collected below:
      // growing `argv` afterwards could move the strings and leave the pointers dangling. execv
      // also needs the closing null pointer.
      std::vector<std::string> argv = {jiv::testing::bin("jiv").string()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  // Signals the child only while it has not been reaped. Once `status_` is set the kernel may have
  // given the pid to another process, and a kill would hit that one. The end is by SIGKILL, so a
  // server still running here gets no chance to remove its session files.
  ~Server() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_); }
  // Waits until stderr holds `text`; false when it never comes or the process ended first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, for text that was written during the last 10 ms sleep.
    return err().find(text) != std::string::npos;
  }
  // The exit status, waiting up to `limit`; -1 when still running.
  int exit_code(std::chrono::milliseconds limit = 15s) {
    // Polls with WNOHANG, because a blocking waitpid would ignore the limit. A child can be reaped
    // once only, so the result is kept in `status_` and later calls answer from it. Death by a
    // signal is reported as 128 plus its number: SIGKILL is 9, so a killed server gives 137.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_ ? *status_ : -1;
  }

 private:
  // Numbers the stderr files server1.err, server2.err and so on. Tests that run two servers at
  // once, or one after another, would otherwise have them truncate each other's output.
  static inline int count_ = 0;
  fs::path err_;
  pid_t pid_ = -1;
  // Empty until waitpid has reaped the child. Both exit_code and the destructor go by it.
  std::optional<int> status_;
};

fs::path mux() { return tree() / "m"; }
fs::path sock() { return mux() / "dev.sock"; }
std::string build() { return std::string(version::text()); }

// Sends one body on a fresh connection and folds every outcome into a string, so a test compares a
// single value: "no connection", "closed" when the server hung up without a reply, the error's
// text for another read failure, "silent" when nothing came within 5 s, and otherwise the reply
// itself.
std::string reply_to(const std::string& body) {
  auto c = WireClient::connect(sock());
  if (!c || !c->send_body(body)) return "no connection";
  auto r = c->read_body(5s);
  if (!r) return r.error().kind == proto::ProtoError::Kind::closed ? "closed" : r.error().message();
  return *r ? **r : "silent";
}

// Starts session "dev" and returns once its serving line is in stderr. The server prints that line
// after it has begun to accept, so a client may connect as soon as this returns. A failed wait is
// recorded as a test failure but does not stop the test.
Server serving(std::map<std::string, std::optional<std::string>> env = {},
               std::optional<rlim_t> address_space = std::nullopt) {
  // These tests are of the server alone: its rows feed starts no daemon (the
  // feed's own tests start one), so none takes a registry file a test writes
  // into its store, or loads the machine beside the server.
  env.try_emplace("JIV_AGENTS_DAEMON_BIN", "/bin/false");
  Server s({"mux", "server", "--server", "dev"}, std::move(env), address_space);
  // The expected line is built from sock(), which lies under the tree's "m" directory. A test that
  // places the socket elsewhere therefore has to construct a Server itself and wait for its own
  // path.
  EXPECT_TRUE(s.wait_for("jiv mux: serving " + sock().string() + "\n")) << s.err();
  return s;
}

TEST(MuxServerE2E, StartUpLeavesPrivateFilesAndAnswersQuery) {
  Server s = serving();
  EXPECT_EQ(jiv::testing::mode_of(mux()), 0700u);
  EXPECT_EQ(jiv::testing::mode_of(sock()), 0600u);
  // The version file holds the bare wire version with no newline, the same 109 that the messages
  // in these tests carry.
  EXPECT_EQ(read_file(mux() / "dev.ver"), "109");
  // The pid file holds the pid and the process start time. The start time must be there: it is
  // what lets a later server tell this process from an unrelated one that got the same pid.
  auto rec = mux_session::parse_pid_sidecar(read_file(mux() / "dev.pid"));
  ASSERT_TRUE(rec && rec->start);
  EXPECT_EQ(rec->pid, s.pid());
  EXPECT_TRUE(fs::exists(mux() / "dev.start"));
  // No owner variables were given, so there is no lease, and run() unlinks the owner file rather
  // than writing one.
  EXPECT_FALSE(fs::exists(mux() / "dev.owner"));
  auto c = WireClient::connect(sock());
  ASSERT_TRUE(c && c->send_body("\"Query\""));
  auto r = c->read_body();
  ASSERT_TRUE(r && *r);
  // The client count is 0 although this very connection is open: a connection that only asks a
  // query does not count as an attached client.
  EXPECT_EQ(**r, R"({"Info":{"session":"dev","clients":0,"squads":0,"panes":0}})");
  EXPECT_TRUE(c->closed_within());
}

// Sends each body as the first message of its own connection, all to one server, so the table also
// shows that no bad opening message harms the connections after it.
TEST(MuxServerE2E, FirstMessagesAreAnsweredOrClosedByKind) {
  Server s = serving();
  // A client at v57 is one below the floor of v58. The version is judged before the verb:
  // Frobnicate at v57 gets this text, while the same verb at v109 gets the unknown-verb error. A
  // control message carries the text in an Err with code 2, an attach in a Bye.
  const std::string floor = "protocol version mismatch: client t speaks v57, server " + build() +
                            " speaks v109. The client is below the compatibility floor v58 - update jiv and re-run "
                            "the attach.";
  const std::string undecodable =
      R"({"Err":{"code":4,"msg":"undecodable first message; server )" + build() + R"( speaks wire v109"}})";
  struct Case {
    std::string body, reply;
    bool logs_decode_failure = false;
  };
  // Three groups follow. Control messages whose verb is not understood are answered by name, or as
  // "unknown" when the verb is a bare string. Bodies that are no known message get the undecodable
  // error and a log line. Input and Resize are valid messages but come before any attach, so the
  // connection is closed without a reply.
  const std::vector<Case> cases = {
      {control_body(57, "t", R"({"PaneLs":{}})"), R"({"Err":{"code":2,"msg":")" + floor + R"("}})"},
      {control_body(57, "t", R"({"Frobnicate":{}})"), R"({"Err":{"code":2,"msg":")" + floor + R"("}})"},
      {attach_body(57, "t", 24, 80, "/"), R"({"Bye":{"reason":")" + floor + R"("}})"},
      {control_body(109, "t", R"({"Frobnicate":{}})"),
       R"({"Err":{"code":4,"msg":"unknown control verb \"Frobnicate\"; server )" + build() + R"( speaks wire v109"}})"},
      {control_body(109, "t", R"({"PaneWait":{"pane":1}})"),
       R"({"Err":{"code":4,"msg":"unknown control verb \"PaneWait\"; server )" + build() + R"( speaks wire v109"}})"},
      {control_body(109, "t", R"("Nope")"),
       R"({"Err":{"code":4,"msg":"unknown control verb \"unknown\"; server )" + build() + R"( speaks wire v109"}})"},
      {R"({"Bogus":1})", undecodable, true},
      {"{}", undecodable, true},
      {"not json at all", undecodable, true},
      {R"({"Input":[104,105]})", "closed"},
      {R"({"Resize":{"rows":3,"cols":4}})", "closed"},
  };
  for (const auto& c : cases) {
    // Remembers how long stderr was, so that each case looks only at the lines it caused. They are
    // read as soon as the reply is in, which relies on the server logging a decode failure before
    // it answers.
    const std::size_t before = s.err().size();
    EXPECT_EQ(reply_to(c.body), c.reply) << c.body;
    const std::string lines = s.err().substr(before);
    EXPECT_EQ(lines.find("jiv mux: initial client message failed to decode: ") != std::string::npos,
              c.logs_decode_failure)
        << c.body << "\n"
        << lines;
  }
  // A first frame over 1 MiB is refused before its body is read.
  auto big = WireClient::connect(sock());
  // The frame header is a 4-byte big-endian length: 00 10 00 01 is 0x100001, or 1048577, one byte
  // over 1 MiB. The explicit length 4 is needed because the literal holds zero bytes, at which a
  // plain C string would end. No body is sent, so the reply shows that the header alone was
  // enough.
  ASSERT_TRUE(big && big->send_raw(std::string("\x00\x10\x00\x01", 4)));
  auto r = big->read_body();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, R"({"Err":{"code":4,"msg":"message of 1048577 bytes exceeds the 1048576-byte cap"}})");
}

// An attached client has a larger cap than a first message, 32 MiB against 1 MiB. A frame within
// the cap that cannot be decoded costs only a notice, while one whose length is over the cap is a
// read failure.
TEST(MuxServerE2E, AttachedClientsKeepTheFullFrameCapAndGetNoticesForBadFrames) {
  Server s = serving();
  auto c = WireClient::connect(sock());
  // Headless, so no pane output comes between the layout and the notice.
  ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
  auto layout = c->read_body();
  ASSERT_TRUE(layout && *layout);
  EXPECT_NE((*layout)->find(R"("proto":109)"), std::string::npos) << **layout;
  // Exactly the cap is read (a body of blanks, which then fails to decode).
  std::string frame("\x02\x00\x00\x00", 4);
  // The header 02 00 00 00 is 0x2000000, which is 33554432, so exactly that many blanks must
  // follow. One fewer and the server would go on waiting for the rest of the frame.
  frame.append(33554432, ' ');
  ASSERT_TRUE(c->send_raw(frame));
  // A long wait: a sanitizer build on a loaded machine takes many seconds over 32 MiB.
  auto notice = c->read_body(120s);
  ASSERT_TRUE(notice && *notice);
  // rfind with position 0 matches only at the start of the string, so this checks a prefix. The
  // reason inside the parentheses is left open.
  EXPECT_EQ((*notice)->rfind(R"({"Notice":{"text":"unusable message refused; server speaks wire v109 ()", 0), 0u)
      << **notice;
  EXPECT_TRUE(s.wait_for("jiv mux: client 1 sent an unusable frame: "));
  // 0x2000001 is 33554433, one byte over the cap. That the server reads this header at all shows
  // that the connection outlived the unusable frame before it.
  ASSERT_TRUE(c->send_raw(std::string("\x02\x00\x00\x01", 4)));
  EXPECT_TRUE(s.wait_for("jiv mux: client 1 read failed: message of 33554433 bytes exceeds the 33554432-byte cap\n"));
}

// Starts two servers for one name at the same time and lets the claim decide. Either may win, so
// the roles are taken from their output and not from the order in which they were started.
TEST(MuxServerE2E, TwoServersForOneNameOneServesAndACrashedOneIsReplaced) {
  Server a({"mux", "server", "--server", "dev"});
  Server b({"mux", "server", "--server", "dev"});
  const std::string already = "jiv mux: a server is already running at " + sock().string() + "\n";
  // When `a` lost, its wait runs to the full 10 s before `b` is looked at, so a slow pass here is
  // no sign of trouble.
  ASSERT_TRUE(a.wait_for("serving") || b.wait_for("serving"));
  Server& loser = a.err().find("serving") != std::string::npos ? b : a;
  Server& winner = &loser == &a ? b : a;
  EXPECT_EQ(loser.exit_code(), 0) << loser.err();
  // Compares the whole of stderr, so the loser must have said nothing else. Its exit status is 0
  // because run() treats a session that is already served as success.
  EXPECT_EQ(loser.err(), already);
  EXPECT_EQ(reply_to("\"Query\"").rfind("{\"Info\"", 0), 0u);

  ::kill(winner.pid(), SIGKILL);
  EXPECT_EQ(winner.exit_code(), 128 + SIGKILL);
  // SIGKILL cannot be caught, so the winner had no chance to clean up. The pid file being there
  // proves that the next server really starts over leftovers and not in an empty directory.
  ASSERT_TRUE(fs::exists(mux() / "dev.pid"));
  Server next = serving();
  EXPECT_EQ(mux_session::parse_pid_sidecar(read_file(mux() / "dev.pid"))->pid, next.pid());
}

// A process that listens on the session socket and never answers.
pid_t hung_listener(jiv::testing::ChildProcesses& kids) {
  // Forks a child that binds and listens but never accepts. Connections to it succeed through the
  // listen backlog and then get no answer. It ignores SIGTERM, so that only SIGKILL can end it.
  fs::create_directories(mux());
  ::chmod(mux().c_str(), 0700);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t p = ::fork();
  if (p == 0) {
    ::signal(SIGTERM, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The child writes a byte once it is listening, so the caller never races the bind. If the child
  // exits first, the read returns 0, since the parent has closed its own write end of the pipe,
  // and the function reports -1.
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  // Handed over before success is judged, so the child is in the caller's list when the bind
  // failed as well.
  kids.adopt(p);
  return up ? p : -1;
}

// The holder of a socket that does not answer may be killed only when the pid file proves which
// process it is. The refusals run first against one living holder, and the takeover comes last
// because it ends that holder.
TEST(MuxServerE2E, AHungHolderIsTakenOverOnlyWhenItsIdentityIsProven) {
  jiv::testing::ChildProcesses kids;
  const pid_t holder = hung_listener(kids);
  ASSERT_GT(holder, 0);
  const std::string pidfile = (mux() / "dev.pid").string();
  const std::string prefix = "jiv mux: cannot bind " + sock().string() + ": ";
  struct Case {
    std::string text, error;
  };
  // Three records that prove nothing: pid 1, text that is no number, and the right pid without a
  // start time. The last is refused too, since a bare pid could by now belong to another process.
  const std::vector<Case> refusals = {
      {"1", "cannot signal holder pid 1 from " + pidfile},
      {"abc", "cannot take over unresponsive socket: invalid " + pidfile},
      {std::to_string(holder), "cannot verify holder pid " + std::to_string(holder) + " from " + pidfile},
  };
  for (const auto& c : refusals) {
    jiv::testing::write_file(pidfile, c.text);
    Server s({"mux", "server", "--server", "dev"});
    EXPECT_EQ(s.exit_code(), 1) << c.text;
    EXPECT_EQ(s.err(), prefix + c.error + "\n");
  }
  int st = 0;
  // With WNOHANG a result of 0 means the child exists and has not changed state, so none of the
  // three refused servers killed it.
  ASSERT_EQ(::waitpid(holder, &st, WNOHANG), 0) << "an unproven holder was signalled";
  // The start time read from the running process, written behind the pid and a colon, turns the
  // same pid into proof.
  const uint64_t start = *process_proof::process_start_time(static_cast<uint32_t>(holder));
  jiv::testing::write_file(pidfile, std::to_string(holder) + ":" + std::to_string(start));
  Server s = serving();
  // The holder is this test's own child, so it is reaped here, and the status tells how it ended.
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(MuxServerE2E, AStartingClaimerThatNeverBindsHoldsOthersOffAndLongPathsAreRefused) {
  jiv::testing::ChildProcesses kids;
  // A sleeping process stands in for a server that has claimed the name but not bound the socket
  // yet. The dev.start file names it with its true start time, so the claim reads as one held by a
  // live process.
  const pid_t claimer = kids.sleeper();
  fs::create_directories(mux());
  ::chmod(mux().c_str(), 0700);
  jiv::testing::write_file(mux() / "dev.start",
                           std::to_string(claimer) + ":" +
                               std::to_string(*process_proof::process_start_time(static_cast<uint32_t>(claimer))));
  Server s({"mux", "server", "--server", "dev"});
  EXPECT_EQ(s.exit_code(20s), 1);
  EXPECT_EQ(s.err(),
            "jiv mux: cannot bind " + sock().string() + ": mux startup in progress at " + sock().string() + "\n");

  const fs::path dir = mux() / std::string(60, 'd');
  // Builds a socket path of exactly 104 bytes. The 6 taken off is the slash plus the five
  // characters of ".sock". With a directory of 80 bytes the name gets 18 letters: 80 + 1 + 18 + 5
  // = 104. The assertion below guards this sum.
  const fs::path longest = dir / (std::string(104 - dir.native().size() - 6, 'n') + ".sock");
  ASSERT_EQ(longest.native().size(), 104u);
  Server l({"--server", longest.string()});
  EXPECT_EQ(l.exit_code(), 1);
  EXPECT_EQ(l.err(), "jiv mux: cannot bind " + longest.string() + ": socket path too long\n");
}

// Ends one server by SIGTERM and one by a KillServer message, both under the same journal. Clients
// get the same goodbye either way; the cause is kept apart only in stderr and in the journal row.
TEST(MuxServerE2E, SignalsAndKillServerEndTheSessionAndLeaveNothing) {
  {
    Server s = serving();
    auto c = WireClient::connect(sock());
    ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
    ASSERT_TRUE(c->read_body().value());
    ::kill(s.pid(), SIGTERM);
    auto bye = c->read_body();
    ASSERT_TRUE(bye && *bye);
    // The reason is "killed" for a signal too, because the signal thread passes the stop on to the
    // Core as a Kill message.
    EXPECT_EQ(**bye, R"({"Bye":{"reason":"killed"}})");
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.err().find("jiv mux: shutting down (signal, 0 panes)\n"), std::string::npos) << s.err();
  }
  for (const char* name : {"dev.sock", "dev.ver", "dev.pid", "dev.owner", "dev.visible.json", "dev.start"})
    EXPECT_FALSE(fs::exists(mux() / name)) << name;
  {
    // This time the client has a size, so the attach opens a shell pane and the shutdown line
    // counts 1 pane, where the headless client above left it at 0.
    Server s = serving();
    auto attached = WireClient::connect(sock());
    ASSERT_TRUE(attached && attached->send_body(attach_body(109, "t", 24, 80, "/")));
    ASSERT_TRUE(attached->read_body().value());
    auto killer = WireClient::connect(sock());
    ASSERT_TRUE(killer && killer->send_body("\"KillServer\""));
    EXPECT_TRUE(killer->closed_within()) << "KillServer gets no reply";
    // The sized client's shell pane sends frames first; the goodbye comes after them.
    std::optional<std::string> bye;
    // Skips what was queued ahead of the goodbye, up to 200 messages, so a server that keeps
    // sending and never says goodbye fails the test instead of hanging it.
    for (int i = 0; i < 200 && !bye; ++i) {
      auto r = attached->read_body();
      ASSERT_TRUE(r && *r);
      if ((*r)->rfind("{\"Bye\"", 0) == 0) bye = **r;
    }
    EXPECT_EQ(bye, std::optional<std::string>(R"({"Bye":{"reason":"killed"}})"));
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.err().find("jiv mux: shutting down (kill, 1 panes)\n"), std::string::npos) << s.err();
  }
  auto rows = event_store::query_events(paths::AgentsHome::from_env().events_jsonl(),
                                        event_store::EventQuery::of_types({"server_stopped"}));
  ASSERT_TRUE(rows);
  // Reduces each row to its cause. A row with neither cause is kept whole, so that a failing
  // comparison prints the line itself.
  std::vector<std::string> reasons;
  for (const auto& r : *rows)
    if (r.type == "server_stopped")
      reasons.push_back(r.line.find("\"cause\":\"signal\"") != std::string::npos ? "signal"
                        : r.line.find("\"cause\":\"kill\"") != std::string::npos ? "kill"
                                                                                  : r.line);
  EXPECT_EQ(reasons, (std::vector<std::string>{"signal", "kill"}));
}

// A signal whose default would end the server without a word stops it as
// SIGTERM does; a hang-up is no reason to end a server whose panes live on.
TEST(MuxServerE2E, EverySignalThatWouldEndTheServerStopsItCleanlyAndAHangUpIsIgnored) {
  // For each of these signals the default action ends the process at once. An exit status of 0, a
  // goodbye and removed files therefore show that the signal thread took the signal.
  for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    // A journal of its own for each stop: two equal rows in one second are one.
    const fs::path home = tree() / ("home-" + std::to_string(sig));
    {
      Server s = serving({{"JIV_AGENTS_HOME", home.string()}});
      auto c = WireClient::connect(sock());
      ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
      ASSERT_TRUE(c->read_body().value());
      ::kill(s.pid(), sig);
      auto bye = c->read_body();
      ASSERT_TRUE(bye && *bye) << sig;
      EXPECT_EQ(**bye, R"({"Bye":{"reason":"killed"}})") << sig;
      EXPECT_EQ(s.exit_code(), 0) << sig;
      EXPECT_NE(s.err().find("jiv mux: shutting down (signal, 0 panes)\n"), std::string::npos) << sig << s.err();
    }
    for (const char* name : {"dev.sock", "dev.ver", "dev.pid", "dev.owner", "dev.visible.json", "dev.start"})
      EXPECT_FALSE(fs::exists(mux() / name)) << sig << " left " << name;
    auto rows = event_store::query_events(home / "events.jsonl", event_store::EventQuery::of_types({"server_stopped"}));
    ASSERT_TRUE(rows) << sig;
    // Exactly one row: a stop that was journalled twice would fail here.
    ASSERT_EQ(rows->size(), 1u) << sig;
    EXPECT_NE(rows->front().line.find("\"cause\":\"signal\""), std::string::npos) << rows->front().line;
  }

  // The second half needs a server that stays up. A hang-up must leave the socket and the answers
  // as they were.
  Server s = serving({{"JIV_E2E", "1"}});
  auto c = WireClient::connect(sock());
  ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
  ASSERT_TRUE(c->read_body().value());
  ::kill(s.pid(), SIGHUP);
  EXPECT_TRUE(s.wait_for("SIGHUP ignored\n")) << s.err();
  EXPECT_EQ(reply_to("\"Query\"").rfind(R"({"Info":{"session":"dev",)", 0), 0u) << "still serving";
  EXPECT_TRUE(fs::exists(sock()));
  ::kill(s.pid(), SIGTERM);
  // The signal thread goes back to waiting after a SIGHUP. If it had left its loop there, this
  // SIGTERM, which is blocked in every thread, would never be taken.
  EXPECT_EQ(s.exit_code(), 0) << "the hang-up did not end it; the stop did";
}

TEST(MuxServerE2E, IdleExitAndTheOwnerLease) {
  {
    // Idle exit needs the JIV_E2E switch as well as the grace time. The last block of this test
    // sets a grace of 0 without the switch, and that server stays.
    Server s = serving({{"JIV_E2E", "1"}, {"JIV_IDLE_EXIT_GRACE_MS", "500"}});
    EXPECT_TRUE(s.wait_for("jiv mux: idle-exit: no client for grace window\n"));
    EXPECT_EQ(s.exit_code(), 0);
  }
  jiv::testing::ChildProcesses kids;
  const pid_t owner = kids.sleeper();
  // The lease names its owner by pid and start time, so the test reads the start time of the
  // sleeper it uses as owner.
  const uint64_t birth = *process_proof::process_start_time(static_cast<uint32_t>(owner));
  {
    Server s = serving({{"JIV_OWNER_PID", std::to_string(owner)},
                        {"JIV_OWNER_BIRTH", std::to_string(birth)},
                        {"JIV_OWNER_SESSION", "sand-1"}});
    EXPECT_EQ(jiv::testing::mode_of(mux() / "dev.owner"), 0600u);
    auto rec = mux_session::parse_pid_sidecar(read_file(mux() / "dev.pid"));
    // Compared byte by byte, key order and lack of blanks included. The server's own start time is
    // taken from the pid file, so the two side files must agree.
    EXPECT_EQ(read_file(mux() / "dev.owner"),
              "{\"server_pid\":" + std::to_string(s.pid()) + ",\"server_birth\":" + std::to_string(*rec->start) +
                  ",\"owner_pid\":" + std::to_string(owner) + ",\"owner_birth\":" + std::to_string(birth) +
                  ",\"owner_session\":\"sand-1\"}");
    // The orphan reap's reader trusts exactly what the server wrote, and only for this server.
    const auto server = static_cast<uint32_t>(s.pid());
    auto lease = process_owner::owner_lease_for_server(server, mux() / "dev.sock");
    ASSERT_TRUE(std::holds_alternative<process_owner::OwnerLease>(lease));
    EXPECT_EQ(std::get<process_owner::OwnerLease>(lease),
              (process_owner::OwnerLease{"sand-1", birth, static_cast<uint32_t>(owner)}));
    // The same file asked about for another pid, here the owner's, proves nothing, since the
    // record names the server it was written for.
    EXPECT_TRUE(std::holds_alternative<process_owner::Unproven>(
        process_owner::owner_lease_for_server(static_cast<uint32_t>(owner), mux() / "dev.sock")));
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);  // as an owner that is no child of ours is gone for good
    EXPECT_TRUE(s.wait_for("jiv mux: sandbox owner sand-1 is gone; shutting down\n"));
    EXPECT_EQ(s.exit_code(), 0);
  }
  const pid_t live = kids.sleeper();
  const std::string live_birth = std::to_string(*process_proof::process_start_time(static_cast<uint32_t>(live)));
  // One bad part in each entry: pid 1, a start time of 0, and a session name of 129 characters.
  // The other parts are valid, so each entry tests one rule.
  const std::vector<std::array<std::string, 3>> invalid = {{"1", live_birth, "s"},
                                                           {std::to_string(live), "0", "s"},
                                                           {std::to_string(live), live_birth, std::string(129, 's')}};
  for (const auto& [pid, b, session] : invalid) {
    // The planted file must be gone after the start. An owner that is not accepted counts as no
    // lease, the server runs as a plain one, and run() removes an owner file that an earlier
    // server may have left.
    jiv::testing::write_file(mux() / "dev.owner", "stale");
    Server s = serving({{"JIV_OWNER_PID", pid}, {"JIV_OWNER_BIRTH", b}, {"JIV_OWNER_SESSION", session}});
    EXPECT_FALSE(fs::exists(mux() / "dev.owner")) << pid << " " << b;
    ::kill(s.pid(), SIGTERM);
    EXPECT_EQ(s.exit_code(), 0);
  }
  {
    // A plain server does not exit for idleness.
    Server s = serving({{"JIV_IDLE_EXIT_GRACE_MS", "0"}});
    // 300 ms is far beyond a grace of 0, so an idle exit would have shown by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.err().find("idle-exit"), std::string::npos);
    EXPECT_EQ(reply_to("\"Query\"").rfind("{\"Info\"", 0), 0u);
  }
}

TEST(MuxServerE2E, SessionNamesAndThePinnedConfigurationPlaceTheSocket) {
  Server bad({"mux", "server", "--server", "a/b"});
  EXPECT_EQ(bad.exit_code(), 2);
  EXPECT_EQ(bad.err(), "jiv: invalid session name: \"a/b\"\n");

  // Mode 01777, as on a shared temporary directory, lets other users in. Start-up must refuse it
  // before it writes anything, which the check for an empty directory confirms.
  const fs::path shared = tree() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  Server refused({"mux", "server", "--server", "dev"}, {{"JIV_MUX_DIR", shared.string()}});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err(), "jiv mux: cannot create " + shared.string() + ": directory is not private to this user\n");
  EXPECT_TRUE(fs::is_empty(shared));

  const fs::path cfg = tree() / "x" / "config.toml";
  jiv::testing::write_file(cfg, "");
  // With JIV_MUX_DIR removed the place is worked out from the rest: the config file wins over
  // JIV_STATE_DIR, and as it is empty the socket goes to the "mux" directory beside it.
  Server s({"mux", "server", "--server", "dev"}, {{"JIV_MUX_DIR", std::nullopt},
                                                  {"JIV_CONFIG", cfg.string()},
                                                  {"JIV_STATE_DIR", (tree() / "elsewhere").string()}});
  const fs::path placed = tree() / "x" / "mux" / "dev.sock";
  ASSERT_TRUE(s.wait_for("jiv mux: serving " + placed.string() + "\n")) << s.err();
  EXPECT_EQ(s.err().rfind("jiv: $JIV_CONFIG points at " + cfg.string() +
                              ", which carries no usable top-level state_dir; the mux dir lands beside that file "
                              "instead of your state root.\n",
                          0),
            0u)
      << s.err();
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.exit_code(), 0);
}


// --- Attach, panes and layouts.

using Json = json_text::Json;

// An attached test client that remembers everything it read.
struct Viewer {
  std::optional<WireClient> c;
  // Holds each body in the order it was read, those that next() passed over included. frame_shows
  // takes the matching frame from its end, and count() searches all of it.
  std::vector<std::string> seen;

  // Returns once the attach is sent, not once it is handled. A test that depends on the order of
  // two attaches has to read the first one's layout before it makes the second.
  static Viewer attach(uint16_t rows, uint16_t cols, const fs::path& cwd) {
    Viewer v{WireClient::connect(sock()), {}};
    EXPECT_TRUE(v.c && v.c->send_body(attach_body(109, "t", rows, cols, cwd.string())));
    return v;
  }
  // The next message of `variant` (and everything before it), or none within the limit.
  std::optional<Json> next(const std::string& variant, std::chrono::milliseconds limit = 10s) {
    // `limit` covers the whole search: each read gets only the time that is left, so a stream of
    // other messages cannot stretch it. An empty result stands for a closed connection as well as
    // for silence.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = c->read_body(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!r || !*r) return std::nullopt;
      seen.push_back(**r);
      auto j = json_text::parse(**r);
      // Messages are objects with a single key, the variant, and the caller gets what lies under
      // it. Bodies that are bare strings are no objects and are passed over.
      if (j && j->is_object() && j->contains(variant)) return (*j)[variant];
    }
    return std::nullopt;
  }
  // The next frame of `pane` whose text holds `text`.
  bool frame_shows(uint64_t pane, const std::string& text, std::chrono::milliseconds limit = 10s) {
    // Looks at frames not yet read and uses them up. Text that stood only in an earlier frame is
    // not found again unless the server sends another frame showing it, so call this before
    // reading past the frame you need.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = next("Frame", std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!f) return false;
      if ((*f)["pane_id"] != pane) continue;
      // next() has just stored the matching body, so `seen.back()` is this frame. It is decoded
      // into a message and turned into plain text, and the search runs over that and not over the
      // JSON.
      auto m = proto::decode_message<proto::ServerMsg>(std::string_view(seen.back()));
      if (m && vt::frame_text(std::get<proto::Frame>(m->get("frame")->data)).find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& variant) const {
    // Counts only what has been read already; nothing is fetched from the socket.
    size_t n = 0;
    for (const auto& b : seen) n += b.rfind("{\"" + variant + "\"", 0) == 0;
    return n;
  }
};

// Asks over a connection of its own, so it can be called while viewers are attached and does not
// change the client count. An answer that is no JSON gives a null value, which equals no number,
// so the polling loops just try again.
Json info() {
  auto j = json_text::parse(reply_to("\"Query\""));
  return j ? (*j)["Info"] : Json();
}

// Reads the store in the directory "a" of the tree. The server must have been given that as
// JIV_AGENTS_HOME, as plain_env does.
Json stored() {
  auto j = json_text::parse(read_file(tree() / "a" / "squads.json"));
  return j ? *j : Json();
}

// Keepers outlive their server on purpose; the ones this test started (their
// socket lies in its tree) are ended with it.
void end_keepers() { jiv::mux_session::testing::end_pane_keepers(mux() / "panes"); }

fs::path dir(const std::string& name) {
  fs::create_directories(tree() / name);
  return tree() / name;
}

fs::path script(const std::string& name, const std::string& body) {
  const fs::path p = tree() / name;
  jiv::testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

using Env = std::map<std::string, std::optional<std::string>>;

// Fills in only what the caller left out. A nullopt for JIV_AGENTS_HOME counts as given, so the
// variable is then removed for the server and not set to the default.
Env plain_env(Env extra = {}) {
  extra.try_emplace("JIV_AGENTS_HOME", (tree() / "a").string());
  extra.try_emplace("JIV_MUX_SHELL_INTEGRATION", "off");
  extra.try_emplace("SHELL", "/bin/sh");
  return extra;
}

TEST(MuxServerE2E, AnAttachGetsAWorkspaceForItsRepositoryWithAShellPaneUnderAKeeper) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "needs bash for a keeper shell";
  // Declared before the server on purpose. Locals are destroyed in reverse order, so the server
  // ends first and its keepers after it, and a failed ASSERT that leaves the test early still runs
  // both.
  struct Ended {
    ~Ended() { end_keepers(); }
  } ended;
  const fs::path repo = dir("repo");
  ASSERT_EQ(std::system(("git -C " + repo.string() + " init -q").c_str()), 0);
  fs::create_directories(repo / "sub");
  Server s = serving({{"JIV_AGENTS_HOME", (tree() / "a").string()}, {"SHELL", "/bin/bash"}});
  auto one = Viewer::attach(24, 80, repo);
  auto layout = one.next("Layout");
  ASSERT_TRUE(layout) << s.err();
  EXPECT_EQ((*layout)["proto"], 109);
  ASSERT_EQ((*layout)["squads"].size(), 1u);
  EXPECT_EQ((*layout)["squads"][0]["canonical_cwd"], repo.string());
  ASSERT_EQ((*layout)["squads"][0]["tabs"].size(), 1u);
  EXPECT_EQ((*layout)["squads"][0]["tabs"][0]["panes"].size(), 1u);
  EXPECT_EQ((*layout)["focus"], 1);
  auto frame = one.next("Frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["pane_id"], 1);
  // The next free id is already in the store when the client sees pane 1. An id is thus on record
  // before anyone can use it, which is what keeps ids unique over a restart.
  EXPECT_EQ(stored()["next_pane_id"], 2);
  EXPECT_EQ(jiv::testing::mode_of(mux() / "panes" / "dev-1.sock"), 0600u);
  EXPECT_EQ(s.err().find("keeper spawn failed"), std::string::npos) << s.err();

  // "sub" belongs to the repository whose workspace exists, so this attach shares pane 1. The
  // stored next id staying at 2 proves that no second pane was made.
  auto two = Viewer::attach(24, 80, repo / "sub");
  auto joined = two.next("Layout");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["active_squad"], 1) << "a directory of the same repository joins its workspace";
  EXPECT_EQ((*joined)["squads"].size(), 1u);
  EXPECT_EQ(stored()["next_pane_id"], 2) << "joining spawns nothing";
}

// The order of the attaches fixes the numbers: the headless one makes nothing, x/y becomes
// workspace 1 with pane 1, and x becomes workspace 2 with pane 2. The expectations below count on
// these ids.
TEST(MuxServerE2E, WorkspacesFollowOriginsAndPaneIdsAreNeverReused) {
  Env env = plain_env();
  {
    Server s = serving(env);
    auto headless = Viewer::attach(0, 0, dir("x"));
    auto empty = headless.next("Layout");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["active_squad"], 0);
    EXPECT_TRUE((*empty)["squads"].empty());
    EXPECT_EQ(info()["panes"], 0) << "a headless attach spawns nothing";

    auto inner = Viewer::attach(24, 80, dir("x/y"));
    ASSERT_TRUE(inner.next("Layout"));
    auto outer = Viewer::attach(24, 80, dir("x"));
    auto l = outer.next("Layout");
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["active_squad"], 2) << "a parent directory is not owned by its child's workspace";
    // Both x/y and x contain x/y/z. The longer path is the closer owner, so the client lands in
    // workspace 1 although workspace 2 is the newer one.
    auto deep = Viewer::attach(24, 80, dir("x/y/z"));
    auto d = deep.next("Layout");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["active_squad"], 1) << "the longer owning origin wins";
    EXPECT_EQ(read_file(mux() / "dev.visible.json"), "{\"panes\":[1,2]}");
    auto more = Viewer::attach(0, 0, dir("x"));
    ASSERT_TRUE(more.next("Layout"));
    EXPECT_EQ(read_file(mux() / "dev.visible.json"), "{\"panes\":[1,2]}") << "a sizeless client adds nothing";
    // The five are headless, inner, outer, deep and more. The published counts can lag behind the
    // layouts, so they are polled for up to about 5 s before the numbers are compared.
    for (int n = 0; n < 500 && info()["clients"] != 5; ++n) std::this_thread::sleep_for(10ms);
    const Json i = info();
    EXPECT_EQ(i["clients"], 5);
    EXPECT_EQ(i["squads"], 2);
    EXPECT_EQ(i["panes"], 2);
    EXPECT_EQ(stored()["next_pane_id"], 3);
    // Writes are 2 s apart: the second workspace is written by a later tick.
    for (int i = 0; i < 1000 && stored()["squads"].size() < 2; ++i) std::this_thread::sleep_for(10ms);
    const Json rows = stored()["squads"];
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["origins"], Json::array({(tree() / "x/y").string()}));
    EXPECT_EQ(rows[1]["origins"], Json::array({(tree() / "x").string()}));
    ::kill(s.pid(), SIGTERM);
    EXPECT_EQ(s.exit_code(), 0);
  }
  // Taken after the first server has ended, so it holds the final state that the second server
  // starts from.
  const Json before = stored();
  Server s = serving(env);
  auto again = Viewer::attach(24, 80, dir("x"));
  auto l = again.next("Layout");
  ASSERT_TRUE(l);
  // Panes 1 and 2 belonged to the earlier server, so the new one takes 3 and stores 4 as the next.
  // Starting at 1 again would let an old reference bind to a new pane.
  EXPECT_EQ((*l)["focus"], 3) << "ids continue after a restart";
  EXPECT_EQ(stored()["next_pane_id"], 4);
  EXPECT_EQ(stored()["squads"], before["squads"]) << "rows an earlier server wrote are not overwritten";
  EXPECT_EQ(stored()["generations"], before["generations"]);
}

TEST(MuxServerE2E, ABuildTreeServerWithoutAnAgentsHomeUsesProcessLocalPaneIds) {
  // The nullopt survives plain_env and removes JIV_AGENTS_HOME, so there is no store to take ids
  // from and counting starts at 1.
  Server s = serving(plain_env({{"JIV_AGENTS_HOME", std::nullopt}}));
  auto v = Viewer::attach(24, 80, dir("r"));
  auto l = v.next("Layout");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["focus"], 1);
  EXPECT_TRUE(s.wait_for("jiv mux: pane id persistence unavailable for build-tree binary; using process-local pane "
                         "ids (set JIV_AGENTS_HOME for persistence)\n"))
      << s.err();
}

TEST(MuxServerE2E, AShellThatCannotStartSaysWhyAndTheServerGoesOn) {
  {
    // The opening of the terminal is held up for 6000 ms against a timeout of 200 ms, so the
    // timeout always comes first. The client must get a goodbye with the reason, and the server
    // must go on answering queries.
    Server s = serving(plain_env({{"JIV_E2E", "1"},
                                  {"JIV_MUX_OPENPTY_HANG_MS", "6000"},
                                  {"JIV_MUX_OPENPTY_TIMEOUT_MS", "200"}}));
    auto v = Viewer::attach(24, 80, dir("r"));
    auto bye = v.next("Bye");
    ASSERT_TRUE(bye) << s.err();
    EXPECT_EQ((*bye)["reason"].get<std::string>().rfind("cannot start a shell: openpty did not return within 200ms; ", 0),
              0u)
        << *bye;
    EXPECT_EQ(info()["clients"], 0) << "the refused client is not counted";
  }
  if (!fs::exists("/bin/bash")) return;
  // The worker program named here does not exist, so no keeper can be launched. The home is a
  // fresh one, which makes the two attaches below panes 1 and 2.
  Server s = serving({{"JIV_AGENTS_HOME", (tree() / "fresh").string()},
                      {"SHELL", "/bin/bash"},
                      {"JIV_AGENTS_WORKER_BIN", (tree() / "none").string()}});
  auto one = Viewer::attach(24, 80, dir("p"));
  ASSERT_TRUE(one.next("Layout"));
  auto two = Viewer::attach(24, 80, dir("q"));
  ASSERT_TRUE(two.next("Layout"));
  // Read on the first client, which was attached while pane 2 was opened for the second. The pane
  // itself still works, only without a keeper, as the missing dev-2.sock shows.
  auto notice = one.next("Notice");
  ASSERT_TRUE(notice);
  const std::string text = (*notice)["text"];
  EXPECT_EQ(text.rfind("keeper spawn failed for pane 2 (no spawnable shell: cannot launch keeper ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("); opening an unkept inline shell")) << text;
  EXPECT_FALSE(fs::exists(mux() / "panes" / "dev-2.sock"));
  // The counts are published once the Core has finished the message, just after the layout went out.
  for (int i = 0; i < 500 && info()["panes"] != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(info()["panes"], 2);
}

TEST(MuxServerE2E, PaneOutputArrivesAsFramesAndItsModesOnce) {
  // Takes the place of the shell: prints a known word, switches on bracketed paste (mode 2004),
  // then runs cat so that the pane stays open.
  const fs::path marker = script("marker", "printf 'READY-42\\n\\033[?2004h'\nexec cat\n");
  Server s = serving(plain_env({{"SHELL", marker.string()}}));
  auto one = Viewer::attach(24, 80, dir("r"));
  EXPECT_TRUE(one.frame_shows(1, "READY-42")) << s.err();
  // The modes travel on the queue, ahead of the frame of the same output.
  if (one.count("ModeSync") == 0) {
    ASSERT_TRUE(one.next("ModeSync"));
  }
  ASSERT_EQ(one.count("ModeSync"), 1u);
  for (const auto& b : one.seen) {
    if (b.rfind("{\"ModeSync\"", 0) == 0) {
      // The bytes are ESC [ ? 2 0 0 4 h, the same sequence the script printed.
      EXPECT_EQ(b, R"({"ModeSync":{"bytes":[27,91,63,50,48,48,52,104]}})");
    }
  }
  auto two = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(two.next("Layout"));
  const size_t before = one.count("ModeSync");
  // Waiting for this push first matters: it shows that the server has dealt with the second
  // attach, so a repeated ModeSync ahead of the layout would have been read and counted.
  ASSERT_TRUE(one.next("Layout")) << "the second attach pushes a layout to the first client";
  EXPECT_EQ(one.count("ModeSync"), before) << "unchanged modes are not sent again";
}

TEST(MuxServerE2E, PaneTerminalsFollowTheSmallestClientAndAreResizedOnlyOnChange) {
  const fs::path w = tree() / "w", sz = tree() / "sz", ask = tree() / "ask";
  // The script serves as the pane's shell. Each WINCH adds a line to `w`, which records every
  // resize. When the `ask` file appears it writes the terminal size, first to a temporary name and
  // then by mv, so the test never reads half a file.
  const fs::path sh = script("sizer", "trap 'echo W >> " + w.string() + "' WINCH\nwhile :; do\n  if [ -e " +
                                          ask.string() + " ]; then rm -f " + ask.string() + "; stty size > " +
                                          sz.string() + ".tmp; mv " + sz.string() + ".tmp " + sz.string() +
                                          "; fi\n  sleep 0.05\ndone\n");
  Server s = serving(plain_env({{"SHELL", sh.string()}}));
  // Removes the old answer before asking, or the wait would end at once on a stale size. Gives up
  // after about 10 s, and trims the newline that stty adds.
  auto size_now = [&] {
    fs::remove(sz);
    jiv::testing::write_file(ask, "");
    for (int i = 0; i < 1000 && !fs::exists(sz); ++i) std::this_thread::sleep_for(10ms);
    std::string t = read_file(sz);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  auto one = Viewer::attach(30, 100, dir("r"));
  ASSERT_TRUE(one.next("Layout"));
  // A screen of 30 by 100 gives the program 28 by 98: one row or column is lost on every side.
  EXPECT_EQ(size_now(), "28 98");
  struct Case {
    uint16_t rows, cols;
    const char* stty;
  };
  // The first two sizes are too small for that loss: with 3 rows or with 19 columns the pane gets
  // the full area. The third returns to the first size, so the count of resizes below starts from
  // a known state.
  for (const auto& c : std::vector<Case>{{3, 100, "3 100"}, {30, 19, "30 19"}, {30, 100, "28 98"}}) {
    ASSERT_TRUE(one.c->send_body("{\"Resize\":{\"rows\":" + std::to_string(c.rows) + ",\"cols\":" +
                                 std::to_string(c.cols) + "}}"));
    ASSERT_TRUE(one.next("Layout"));
    EXPECT_EQ(size_now(), c.stty) << c.rows << "x" << c.cols;
  }
  const std::string winches = read_file(w);
  auto same = Viewer::attach(0, 0, dir("r"));
  ASSERT_TRUE(same.next("Layout"));
  // Takes the layout pushed by the headless attach off the first client's stream. Otherwise the
  // read for `big` further down would get this one, which still has the old area.
  ASSERT_TRUE(one.next("Layout"));
  EXPECT_EQ(size_now(), "28 98");
  EXPECT_EQ(read_file(w), winches) << "a push with unchanged sizes resized the pane";
  // The smallest client rules for all: both get an area of 24 by 80, and the shared pane shrinks
  // to 22 by 78.
  auto small = Viewer::attach(24, 80, dir("r"));
  auto l = small.next("Layout");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["area"], Json::parse("[24,80]"));
  auto big = one.next("Layout");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["area"], Json::parse("[24,80]"));
  EXPECT_EQ(size_now(), "22 78");
}

TEST(MuxServerE2E, AClientThatStopsReadingIsDroppedAndTheOthersAreServed) {
  Server s = serving(plain_env({{"JIV_E2E", "1"}}));
  auto wedged = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(wedged.next("Layout"));
  auto other = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(other.next("Layout"));
  // The 1 is the number of the client that attached first, so `wedged` has to be attached before
  // `other`.
  const std::string line = "push_layout dropped wedged clients [1] (reliable send failed)";
  int pushes = 0;
  // Each turn changes the height between 20 and 21 rows, so each one pushes a layout to both
  // clients. `other` reads its own every time, while those for `wedged` pile up until the server
  // can queue no more and drops it.
  for (; pushes < 20000 && s.err().find(line) == std::string::npos; ++pushes) {
    const int rows = 20 + pushes % 2;
    ASSERT_TRUE(other.c->send_body("{\"Resize\":{\"rows\":" + std::to_string(rows) + ",\"cols\":80}}"));
    ASSERT_TRUE(other.next("Layout")) << pushes;
  }
  EXPECT_NE(s.err().find(line), std::string::npos) << pushes << " pushes";
  // What the wedged client had been sent drains, then its connection ends.
  bool closed = false;
  // Messages sent before the drop are still in the pipe and come first. Only a read error counts
  // as the end; silence for 5 s with the connection open leaves `closed` false and fails the test.
  for (int i = 0; i < 100000 && !closed; ++i) {
    auto r = wedged.c->read_body(5s);
    if (r && !*r) break;  // silent and still open
    closed = !r;
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(other.c->send_body("{\"Resize\":{\"rows\":30,\"cols\":80}}"));
  EXPECT_TRUE(other.next("Layout"));
  EXPECT_EQ(info()["clients"], 1);
}

TEST(MuxServerE2E, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // A place the other user can reach (the test tree may not be); the server's own
  // check is what must hold once the directory and socket let the peer in.
  char dir_template[] = "/tmp/jiv-mux-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path socket = dir / "m" / "dev.sock";
  Server s({"--server", socket.string()});
  // The modes are opened up only after the server serves, because start-up refuses a directory
  // that is not private to its user.
  ASSERT_TRUE(s.wait_for("jiv mux: serving " + socket.string() + "\n")) << s.err();
  ::chmod(dir.c_str(), 0711);
  ::chmod((dir / "m").c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    // The child gives up root before it connects, so the server sees uid 65534 as its peer. The
    // exit codes tell the failures apart: 2 for no change of user, 3 for no connection, 4 for a
    // connection left open.
    if (::setuid(65534) != 0) ::_exit(2);
    auto c = WireClient::connect(socket, 2s);
    if (!c) ::_exit(3);
    // The server may refuse the peer before its message is written: the write then
    // fails on the closed connection, which is the refusal as much as a close read
    // after it.
    if (!c->send_body("\"KillServer\"")) ::_exit(0);
    ::_exit(c->closed_within(5s) ? 0 : 4);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(s.wait_for("jiv mux: refused connection from uid 65534 (not the session owner)\n"));
  // The peer had asked for KillServer, so an answer to the owner's query is the proof that its
  // message had no effect.
  auto c = WireClient::connect(socket);
  ASSERT_TRUE(c && c->send_body("\"Query\""));
  auto r = c->read_body();
  EXPECT_TRUE(r && *r && (*r)->rfind("{\"Info\"", 0) == 0) << "the refused peer's KillServer was acted on";
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.exit_code(), 0);
  fs::remove_all(dir);
}

// --- Client messages on a live connection.

std::string input_body(std::string_view text) {
  // Writes each byte as a number in a JSON array: "hi" becomes {"Input":[104,105]}. The cast to
  // unsigned char keeps bytes above 127 from coming out negative.
  std::string out = "{\"Input\":[";
  for (size_t i = 0; i < text.size(); ++i)
    out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
  return out + "]}";
}

std::vector<json_text::Json> journal_of(const std::string& type) {
  // Reads the journal under the tree's "a" directory, so it fits servers started with plain_env's
  // default home. Lines of another type and lines that do not parse are left out.
  auto rows = event_store::query_events(tree() / "a" / "events.jsonl", event_store::EventQuery::of_types({type}));
  std::vector<json_text::Json> out;
  if (rows)
    for (const auto& r : *rows)
      if (auto j = json_text::parse(r.line); j && r.type == type) out.push_back(*j);
  return out;
}

TEST(MuxServerE2E, ALiveConnectionDropsOneShotMessagesAndOutlivesABadFrame) {
  Server s = serving(plain_env());
  // Each of these is fine as the first message of a connection. On an attached one each ends that
  // connection alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Query", "\"Query\""},
      {"KillServer", "\"KillServer\""},
      {"Attach", attach_body(109, "t", 0, 0, "/")},
      {"Control", control_body(109, "t", "\"PaneLs\"")},
  };
  // The server numbers its clients from 1, and each case attaches one, so this counter gives the
  // number that the log line must name.
  uint64_t client = 0;
  for (const auto& [name, body] : cases) {
    auto v = Viewer::attach(0, 0, dir("r"));
    ++client;
    ASSERT_TRUE(v.next("Layout")) << name;
    // 70000 does not fit the 16 bits of a row count (at most 65535), so the message cannot be
    // decoded. The connection has to survive it, or the message sent next would prove nothing.
    ASSERT_TRUE(v.c->send_body(R"({"Resize":{"rows":70000,"cols":80}})"));
    auto notice = v.next("Notice");
    ASSERT_TRUE(notice) << name;
    EXPECT_EQ((*notice)["text"].get<std::string>().rfind("unusable message refused; server speaks wire v109 (", 0), 0u);
    ASSERT_TRUE(v.c->send_body(body));
    EXPECT_TRUE(v.c->closed_within()) << name;
    EXPECT_TRUE(s.wait_for("jiv mux: client " + std::to_string(client) + " sent " + name +
                           " on a live connection; dropping it\n"))
        << s.err();
  }
  EXPECT_EQ(s.exit_code(0ms), -1) << "a KillServer on a live connection is no kill";
  // The second attach only once the first is in: two connections' attaches
  // may reach the Core in either order.
  auto stays = Viewer::attach(0, 0, dir("r"));
  ASSERT_TRUE(stays.next("Layout"));
  auto leaves = Viewer::attach(0, 0, dir("r"));
  ASSERT_TRUE(leaves.next("Layout"));
  ASSERT_TRUE(stays.next("Layout")) << "the second attach pushes the layout";
  ASSERT_TRUE(leaves.c->send_body("\"Detach\""));
  EXPECT_TRUE(leaves.c->closed_within());
  EXPECT_TRUE(stays.next("Layout")) << "a detach is the end of the connection, pushed to the others";
}

TEST(MuxServerE2E, KeysReachAKeeperShellAndExitInTheOnlyPaneEndsTheServer) {
  struct Ended {
    ~Ended() { end_keepers(); }
  } ended;
  Server s = serving(plain_env());
  auto v = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(v.next("Layout")) << s.err();
  // The shell is given a sum to work out. The echo of the typed line shows $((6*7)), so "keys-42"
  // can come only from a shell that received the keys and ran them.
  ASSERT_TRUE(v.c->send_body(input_body("echo keys-$((6*7))\r")));
  EXPECT_TRUE(v.frame_shows(1, "keys-42")) << s.err();
  EXPECT_EQ(s.err().find("keeper spawn failed"), std::string::npos) << s.err();
  ASSERT_TRUE(v.c->send_body(input_body("exit\r")));
  EXPECT_EQ(s.exit_code(), 0) << s.err();
  EXPECT_NE(s.err().find("jiv mux: shutting down (last-pane-gone, 0 panes)\n"), std::string::npos) << s.err();
  const auto closed = journal_of("pane_closed");
  ASSERT_EQ(closed.size(), 1u);
  // The row says which pane of which workspace ended and why. The name and harness fields are
  // null, since a plain shell ran there.
  const auto& d = closed[0]["data"];
  EXPECT_EQ(d["mux_session"], "dev");
  EXPECT_EQ(d["pane"], 1);
  EXPECT_EQ(d["squad"], 1);
  EXPECT_EQ(d["cause"], "viewer_died");
  EXPECT_EQ(d["reason"], "viewer exited");
  EXPECT_TRUE(d["name"].is_null() && d["harness_session"].is_null() && d["harness"].is_null()) << d.dump();
  const auto stopped = journal_of("server_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["data"], json_text::Json::parse(R"({"mux_session":"dev","cause":"last-pane-gone","panes":0})"));
  EXPECT_EQ(closed[0]["source"], "daemon");
}

TEST(MuxServerE2E, GuardedInputIsRefusedOutsideTheViewAndWithoutTheExpectedAgent) {
  struct Ended {
    ~Ended() { end_keepers(); }
  } ended;
  // Each pane runs a stand-in harness, the program the row names.
  Server s = serving(plain_env({{"SHELL", script("claude", "cat\n").string()}}));
  // Two directories make two workspaces, with pane 1 in view for `mine` and pane 2 for `other`.
  // Pane 2 is alive but outside the view of `mine`, and that is what the first check needs.
  auto mine = Viewer::attach(24, 80, dir("x"));
  ASSERT_TRUE(mine.next("Layout"));
  auto other = Viewer::attach(24, 80, dir("y"));
  ASSERT_TRUE(other.next("Layout"));
  // Types "hi" and Enter (104, 105, 13) on condition that the pane hosts agent j-1. The request id
  // comes back in the result, so each answer is matched to its question.
  auto result = [&](uint64_t request, uint64_t pane) {
    EXPECT_TRUE(mine.c->send_body(R"({"PaneInput":{"request_id":)" + std::to_string(request) + R"(,"pane":)" +
                                  std::to_string(pane) + R"(,"expected_identity":"j-1","bytes":[104,105,13]}})"));
    auto r = mine.next("PaneInputResult");
    return r ? r->dump() : std::string("none");
  };
  EXPECT_EQ(result(7, 2), R"({"request_id":7,"pane_id":2,"result":{"Err":"pane is no longer in the current view"}})");
  EXPECT_EQ(result(8, 1), R"({"request_id":8,"pane_id":1,"result":{"Err":"addressed j-1, pane hosts <unknown>; )"
                          R"(registry jiv_id <unknown>; occupants: <none>"}})")
      << "a missing registry is an empty row list: no row hosts the expected agent";
  // A pane that does not exist gets the same answer as one outside the view.
  EXPECT_EQ(result(9, 77), R"({"request_id":9,"pane_id":77,"result":{"Err":"pane is no longer in the current view"}})");
  // A fresh read of the registry on every input: the row that now binds the pane lets it through.
  const fs::path registry = tree() / "a" / "registry.json";
  jiv::testing::write_file(registry, R"({"agents":[{"name":"ann","jiv_id":"j-1","harness":"claude","mux":{"session":"dev","pane_id":1}}]})");
  EXPECT_EQ(result(10, 1), R"({"request_id":10,"pane_id":1,"result":{"Ok":null}})");
  EXPECT_TRUE(mine.frame_shows(1, "hi")) << "the guarded bytes were typed";
  fs::remove(registry);
  // A directory in the place of the file makes the read fail. That is different from a missing
  // file, which counts as an empty list, and the input is refused because the agent's state is
  // then unknown.
  fs::create_directories(registry);
  EXPECT_EQ(result(11, 1), R"({"request_id":11,"pane_id":1,"result":{"Err":"addressed j-1, pane hosts <unknown>; )"
                           R"(agents registry unreadable - target agent state unknown"}})");
}

TEST(MuxServerE2E, APromptAnswerIsTypedOnlyIntoTheScreenTheClientSaw) {
  struct Ended {
    ~Ended() { end_keepers(); }
  } ended;
  const fs::path asker = script("asker", "printf 'Proceed with the edit?\\n1. yes\\n2. no\\n'\nexec cat\n");
  Server s = serving(plain_env({{"SHELL", asker.string()}}));
  auto v = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(v.frame_shows(1, "2. no")) << s.err();
  // frame_shows has just stopped at the frame with the whole prompt, so the last body seen is the
  // screen that the fingerprint must describe.
  auto m = proto::decode_message<proto::ServerMsg>(std::string_view(v.seen.back()));
  ASSERT_TRUE(m);
  // Taken over a region of 3 lines, the length of the prompt. The answers below send the same
  // count, so that the server can compare the same region of its own screen.
  const auto print = proto::answer_fingerprint(vt::frame_text(std::get<proto::Frame>(m->get("frame")->data)), 3);
  auto answer = [&](uint64_t pane, std::string_view keys) {
    std::string body = R"({"PaneAnswer":{"pane":)" + std::to_string(pane) + R"(,"fingerprint":[)";
    for (size_t i = 0; i < print.size(); ++i) body += (i ? "," : "") + std::to_string(print[i]);
    body += R"(],"region_lines":3,"keystroke":[)";
    for (size_t i = 0; i < keys.size(); ++i) body += (i ? "," : "") + std::to_string(static_cast<uint8_t>(keys[i]));
    return v.c->send_body(body + "]}}");
  };
  auto notice = [&] {
    auto n = v.next("Notice");
    return n ? (*n)["text"].get<std::string>() : std::string("none");
  };
  ASSERT_TRUE(answer(9, "1\r"));
  EXPECT_EQ(notice(), "pane closed - answer not sent");
  // An answer without any keys is refused with the notice for a changed prompt, although the
  // screen still matches.
  ASSERT_TRUE(answer(1, ""));
  EXPECT_EQ(notice(), "prompt changed - focus to answer");
  ASSERT_TRUE(answer(1, "first-answer\r"));
  EXPECT_TRUE(v.frame_shows(1, "first-answer"));
  // Sends the old fingerprint once more. The first answer was echoed below the prompt, the screen
  // no longer matches, and so the second is not typed.
  ASSERT_TRUE(answer(1, "second-answer\r"));
  EXPECT_EQ(notice(), "prompt changed - focus to answer") << "the pane printed below its prompt since";
}

TEST(MuxServerE2E, APaneScrolledBackTenLinesReturnsToItsLiveScreenOnTheFirstKey) {
  struct Ended {
    ~Ended() { end_keepers(); }
  } ended;
  // 200 lines are far more than the pane shows, so there is history to scroll into, and cat keeps
  // the program waiting for keys.
  const fs::path lister = script("lister", "seq 1 200\nexec cat\n");
  Server s = serving(plain_env({{"SHELL", lister.string()}}));
  auto v = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(v.frame_shows(1, "200")) << s.err();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(v.c->send_body(R"({"Mouse":{"pane":1,"event":{"row":3,"col":3,"kind":"WheelUp"}}})"));
  // Reads on past the steps in between until pane 1 is shown at the wanted offset. Ten wheel
  // events must end at 10, which is one line for each event.
  auto offset_reaches = [&](int want) {
    for (auto f = v.next("Frame"); f; f = v.next("Frame"))
      if ((*f)["pane_id"] == 1 && (*f)["frame"]["scroll_offset"] == want) return true;
    return false;
  };
  ASSERT_TRUE(offset_reaches(10)) << s.err();
  ASSERT_TRUE(v.c->send_body(input_body("k")));
  EXPECT_TRUE(offset_reaches(0)) << "the first key returns the view to the live screen";
}

TEST(MuxServerE2E, AWheelBurstInOneWriteScrollsOneScreenInOneFrame) {
  struct Ended {
    ~Ended() { end_keepers(); }
  } ended;
  // Ends in sleep and not in cat, so no later output can cause frames that would mix with those of
  // the burst.
  const fs::path lister = script("tall", "seq 1 500\nexec sleep 600\n");
  Server s = serving(plain_env({{"SHELL", lister.string()}}));
  auto v = Viewer::attach(32, 82, dir("r"));
  ASSERT_TRUE(v.frame_shows(1, "500")) << s.err();
  const std::string event = R"({"Mouse":{"pane":1,"event":{"row":5,"col":5,"kind":"WheelUp"}}})";
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    const auto n = static_cast<uint32_t>(event.size());
    // Puts the length ahead of each message as 4 bytes, highest first. All 100 messages go out in
    // one write, so the server can find many of them waiting at once.
    burst += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    burst += event;
  }
  ASSERT_TRUE(v.c->send_raw(burst));
  // A resize to the same size pushes the layout and a fresh frame after everything the burst did.
  ASSERT_TRUE(v.c->send_body(R"({"Resize":{"rows":32,"cols":82}})"));
  // Nothing has been read since the burst was sent, so everything from this index on came after
  // the output wait ended. The same-size resize marks where the reading may stop.
  const size_t before = v.seen.size();
  ASSERT_TRUE(v.next("Layout"));
  ASSERT_TRUE(v.next("Frame"));
  std::vector<int> offsets;
  for (size_t i = before; i < v.seen.size(); ++i)
    if (auto j = json_text::parse(v.seen[i]); j && j->contains("Frame"))
      offsets.push_back((*j)["Frame"]["frame"]["scroll_offset"].get<int>());
  ASSERT_FALSE(offsets.empty());
  // The screen of 32 rows leaves the pane 30. The 100 wheel steps would reach offset 100 if each
  // counted, but the burst is held to one pane height.
  EXPECT_EQ(offsets.back(), 30) << "the burst moved the view by one screen of 30 rows";
  // A frame handed out per wheel step would show the offsets on the way up.
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 30), static_cast<std::ptrdiff_t>(offsets.size()))
      << "the burst showed no step between the live screen and one screen up";
}

// --- Requests the server has no room for.

// The sanitizers reserve terabytes of address space for their shadow memory, so
// no server of their trees starts under an address-space limit.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));
// A weak symbol has a null address unless a sanitizer runtime is linked in. This looks at the test
// program itself, so it takes the server to come from the same kind of build.
bool sanitized() { return &__asan_init != nullptr || &__tsan_init != nullptr; }
// The shift is done in rlim_t, so that multiples such as 8 GiB do not overflow an int.
constexpr rlim_t kGiB = rlim_t{1} << 30;

TEST(MuxServerE2E, AScreenLargerThanAnyTerminalIsRefusedAndTheServerServesOn) {
  const fs::path idle = script("idle", "exec cat\n");
  // A server that tried to make a pane of that size fails at the limit rather
  // than taking the machine's memory.
  Server s = serving(plain_env({{"SHELL", idle.string()}}), sanitized() ? std::nullopt : std::optional(8 * kGiB));
  auto refusal = [](int rows, int cols) {
    return "{\"Err\":{\"code\":4,\"msg\":\"a screen of " + std::to_string(rows) + " rows and " + std::to_string(cols) +
           " columns is refused: at most 2048 rows and 4096 columns\"}}";
  };
  struct Case {
    uint16_t rows, cols;
  };
  // The largest size 16 bits can hold, then one row over the limit of 2048, then one column over
  // the limit of 4096. The last two show that each bound is checked on its own.
  for (const Case& c : {Case{65535, 65535}, Case{2049, 80}, Case{24, 4097}}) {
    auto w = WireClient::connect(sock());
    ASSERT_TRUE(w && w->send_body(attach_body(109, "t", c.rows, c.cols, dir("r").string())));
    auto r = w->read_body();
    ASSERT_TRUE(r && *r) << c.rows << "x" << c.cols;
    EXPECT_EQ(**r, refusal(c.rows, c.cols));
    EXPECT_TRUE(w->closed_within());
  }
  EXPECT_EQ(info()["panes"], 0) << "a refused attach starts no shell";

  auto v = Viewer::attach(24, 80, dir("r"));
  ASSERT_TRUE(v.next("Layout")) << s.err();
  // The same size asked for by a client that is attached already. Here the refusal is an Err on a
  // connection that stays open, where a refused attach is closed.
  ASSERT_TRUE(v.c->send_body(R"({"Resize":{"rows":65535,"cols":65535}})"));
  auto err = v.next("Err");
  ASSERT_TRUE(err) << s.err();
  EXPECT_EQ(v.seen.back(), refusal(65535, 65535));
  ASSERT_TRUE(v.c->send_body(R"({"Resize":{"rows":30,"cols":100}})"));
  std::optional<Json> layout;
  // Passes over layouts of other sizes until the one for 30 by 100 comes. `layout` is empty
  // afterwards only when none came in time.
  while ((layout = v.next("Layout")) && (*layout)["area"] != Json::parse("[30,100]")) {
  }
  ASSERT_TRUE(layout) << "the client is served on at the size it asks for next";
  const Json i = info();
  EXPECT_EQ(i["clients"], 1);
  EXPECT_EQ(i["panes"], 1);
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.exit_code(), 0);
}

// Every client that joins a workspace gets the layout and a frame of its pane,
// and every other client the new layout: hundreds of clients at once need more
// memory than the server may have. The ones it has no room for are refused, and
// the server serves on.
TEST(MuxServerE2E, HundredsOfAttachesUnderAnAddressSpaceLimitRefuseSomeAndTheServerServesOn) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer runtime cannot start under an address-space limit";
  const fs::path idle = script("idle", "exec cat\n");
  Server s = serving(plain_env({{"SHELL", idle.string()}}), kGiB);
  // The first makes the workspace and its pane; the others join it.
  auto first = Viewer::attach(200, 400, dir("r"));
  ASSERT_TRUE(first.next("Layout")) << s.err();
  std::vector<Viewer> viewers;
  // None of the viewers is read in this loop, so what the server sends them stays queued while
  // more arrive. At 200 by 400 a frame covers 80000 cells, which is how the 1 GiB limit is
  // reached.
  for (int i = 0; i < 400; ++i) {
    Viewer v{WireClient::connect(sock(), 1s), {}};
    ASSERT_TRUE(v.c && v.c->send_body(attach_body(109, "t", 200, 400, dir("r").string())))
        << "the server ended after " << i << " attaches: " << s.err();
    viewers.push_back(std::move(v));
  }
  // A client is admitted when its layout comes; it is refused by a goodbye that
  // says why, or, when there was no room even for that, by the end of its
  // connection. A refusal may also come after the client's own layout, when the
  // layout the next attach broadcasts finds no room for it, so once every client
  // has its first answer they are all read a little longer.
  const std::string refusal = R"({"Bye":{"reason":"out of memory: the request is refused"}})";
  size_t admitted = 0, refused = 0;
  std::vector<bool> laid_out(viewers.size(), false), gone(viewers.size(), false);
  auto until = std::chrono::steady_clock::now() + 60s;
  // Sweeps over all viewers until the deadline. `waiting` is set while some viewer has neither a
  // layout nor a refusal. One viewer can count as admitted and later as refused too, so the two
  // numbers need not add up to 400.
  for (bool settling = false; std::chrono::steady_clock::now() < until;) {
    bool waiting = false;
    for (size_t i = 0; i < viewers.size(); ++i) {
      if (gone[i]) continue;
      auto r = viewers[i].c->read_body(10ms);
      // Silence on an open connection. It holds up the settling only for a viewer that has no
      // layout yet.
      if (r && !*r) {
        waiting = waiting || !laid_out[i];
        continue;
      }
      // A read error is the end of the connection. It counts as a refusal just like the goodbye,
      // and the viewer is not read again.
      if (!r || **r == refusal) {
        gone[i] = true;
        ++refused;
        continue;
      }
      if (!laid_out[i] && (*r)->rfind("{\"Layout\"", 0) == 0) {
        laid_out[i] = true;
        ++admitted;
      } else if (!laid_out[i]) {
        waiting = true;
      }
    }
    if (!waiting && !settling) {
      settling = true;
      // Happens once, when every viewer has had its first answer. The rest of the time is cut to
      // at most 5 s, and min keeps the first deadline from being moved further out.
      until = std::min(until, std::chrono::steady_clock::now() + 5s);
    }
  }
  EXPECT_GT(admitted, 0u) << s.err();
  EXPECT_GT(refused, 0u) << s.err();
  ASSERT_EQ(s.exit_code(10ms), -1) << "the server ended: " << s.err();
  // Closes the viewers' connections, and the first client's after them, so that the server can
  // free what it held for them. The count is then polled down to 0.
  viewers.clear();
  first.c.reset();
  const auto settled = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < settled && info()["clients"] != 0) std::this_thread::sleep_for(10ms);
  const Json i = info();
  EXPECT_EQ(i["clients"], 0) << s.err();
  // The pane is still there with no client attached, and the later attach joins it.
  EXPECT_EQ(i["panes"], 1);
  auto again = Viewer::attach(24, 80, dir("r"));
  EXPECT_TRUE(again.next("Layout")) << "the server serves on once the memory is free";
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.exit_code(), 0);
  EXPECT_NE(s.err().find("jiv mux: shutting down (signal, 1 panes)\n"), std::string::npos) << s.err();
}

}  // namespace
}  // namespace jiv::mux_server

namespace jiv::mux_server {
namespace {

// Reads layouts until one's backlog lane names `id` (with `present`) or no longer does.
bool lane_shows(WireClient& c, const std::string& id, bool present) {
  // The wait is over the whole sequence of layouts, since the lane is read in the background and a
  // change may come several layouts later. A closed connection gives false at once; silence and
  // other messages are passed over until the 90 s are up.
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    auto body = c.read_body(1s);
    if (!body) return false;
    if (!*body || (*body)->rfind(R"({"Layout")", 0) != 0) continue;
    auto j = json_text::parse(**body);
    if (!j) continue;
    bool has = false;
    for (const auto& card : (*j)["Layout"]["backlog"])
      if (card.value("id", "") == id) has = true;
    // Compares with the wanted state, so the same loop waits for a card to appear or, with
    // `present` false, for it to go.
    if (has == present) return true;
  }
  return false;
}

Json backlog_node(const std::string& id, const std::string& status) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = "node " + id;
  n["status"] = status;
  return n;
}

TEST(MuxServerE2E, TheBacklogLaneFollowsTheGraphWhileAClientIsAttached) {
  graph_test::seed({backlog_node("ab-1234", "ready")});
  // The two nullopt entries remove variables that the test's own environment might carry, so the
  // board shown does not depend on the machine the test runs on.
  Server s = serving({{"JIV_GRAPH_JSON", graph_test::graph().string()},
                      {"JIV_AGENTS_BIN", "/bin/false"},
                      {"JIV_BOARD_SCOPE", std::nullopt},
                      {"JIV_TRACKER_BACKEND", std::nullopt}});
  EXPECT_TRUE(s.wait_for("jiv mux: backlog board scope: ")) << s.err();
  auto c = WireClient::connect(sock());
  // A headless client is enough: it gets layouts, which carry the lane, and no shell is started
  // for it.
  ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
  EXPECT_TRUE(lane_shows(*c, "ab-1234", true)) << s.err();
  // A second node comes through the store; the next layouts carry it.
  graph_test::seed({backlog_node("ab-5678", "ready")});
  EXPECT_TRUE(lane_shows(*c, "ab-5678", true)) << s.err();
}

}  // namespace
}  // namespace jiv::mux_server
