#include "client/rpc/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace jiv::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the environment again on each call, so client and test agree on the paths as long as the
// variables stay the same.
paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

// Writes an executable shell script into the test tree and returns its path. `name` may hold a
// subdirectory, which DaemonProgramIsOneAbsolutePath creates beforehand.
fs::path script(const std::string& name, const std::string& body) {
  auto p = testing::tree() / name;
  testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

protocol::Request status() {
  protocol::Request r;
  r.method = "agent.status";
  return r;
}

TEST(Client, FoldsRepeatedLinesAndKeepsTheLastAtTheEnd) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "boom  \n";
  text += "\n   \nlast words\r\n";
  // Trailing spaces and the carriage return are trimmed and blank lines dropped, so the 40 lines
  // fold into one entry with its count.
  EXPECT_EQ(fold_repeated_lines(text), "boom (x40)\nlast words");
  std::string many;
  for (int i = 0; i < 25; ++i) many += "line " + std::to_string(i) + "\n";
  many += "line 3\n";
  auto folded = fold_repeated_lines(many);
  EXPECT_EQ(std::count(folded.begin(), folded.end(), '\n'), 19);
  EXPECT_EQ(folded.substr(folded.rfind('\n') + 1), "line 3 (x2)");
  EXPECT_EQ(fold_repeated_lines("  \n\n"), "");
}

TEST(Client, DurationsPrintCompactly) {
  EXPECT_EQ(format_duration(10s), "10s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(120s), "120s");
}

TEST(Client, ResponseDeadlineFromTheEnvironment) {
  // "0" is a valid deadline of zero, while a sign of minus, letters or an empty value give the
  // default of 120000 ms.
  for (auto [value, ms] : std::vector<std::pair<const char*, int64_t>>{
           {"1500", 1500}, {"+20", 20}, {"0", 0}, {"-5", 120000}, {"abc", 120000}, {"", 120000}}) {
    ::setenv("JIV_AGENTS_RESPONSE_DEADLINE_MS", value, 1);
    EXPECT_EQ(response_deadline().count(), ms) << value;
  }
  ::unsetenv("JIV_AGENTS_RESPONSE_DEADLINE_MS");
  EXPECT_EQ(response_deadline(), 120s);
}

TEST(Client, DaemonProgramIsOneAbsolutePath) {
  auto dir = testing::tree() / "pathbin";
  fs::create_directories(dir);
  auto prog = script("pathbin/fake-daemon", "exit 0\n");
  // Saved so that the last line of the test can restore it; later tests in this process, and the
  // scripts they start, use the same PATH.
  std::string old_path = jiv::env::var("PATH").value_or("");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  ::setenv("JIV_AGENTS_DAEMON_BIN", "fake-daemon", 1);
  EXPECT_EQ(resolve_daemon_bin(), prog);  // found on PATH, then checked and run at that path
  ::setenv("JIV_AGENTS_DAEMON_BIN", "rel/d", 1);
  // A value with a slash is not looked up on PATH but joined to the current directory.
  EXPECT_EQ(resolve_daemon_bin(), fs::current_path() / "rel/d");
  ::unsetenv("JIV_AGENTS_DAEMON_BIN");
  // With the variable unset, only the name and the absoluteness are checked, as the directory
  // depends on where the test program lies.
  EXPECT_TRUE(resolve_daemon_bin().is_absolute());
  EXPECT_EQ(resolve_daemon_bin().filename(), "jiv-agents-daemon");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(Client, CallIfRunningNeverStartsADaemon) {
  auto r = call_if_running(home(), status());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon is not running");
  // The missing lock file is the evidence that nothing was started.
  EXPECT_FALSE(fs::exists(home().supervisor_sock_lock()));
  // A stale socket file (nobody listening) reads the same.
  fs::create_directories(home().path());
  // A plain file at the socket path makes the connect fail just as an abandoned socket would.
  testing::write_file(home().supervisor_sock(), "");
  EXPECT_EQ(call_if_running(home(), status()).error().kind, ClientError::Kind::not_running);
}

TEST(Client, AnAnswerTheCodecRefusesIsAProtocolFailureWithTheCodecsText) {
  fs::create_directories(home().path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zero-filled, and the copy stops one byte short of the array, so the path always ends in a NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, home().supervisor_sock().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the thread starts lets the kernel queue the client's connection even if
  // accept has not been reached yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  // Plays a daemon for one connection: it takes the request, then sends a well-formed JSON frame
  // that has an id but neither `result` nor `error`. The 5 s limit keeps the join below from
  // hanging on a request that never arrives in full.
  std::thread server([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    (void)protocol::read_request(c, std::chrono::steady_clock::now() + 5s);
    (void)protocol::write_frame(c, R"({"id":1})");
    ::close(c);
  });
  auto r = call_if_running(home(), status());
  server.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientError::Kind::protocol);
  EXPECT_EQ(r.error().message(), "protocol: malformed json frame: response carries neither `result` nor `error`");
}

// The daemon says when the registry store it read came back without its rows;
// the client prints that line once per process from the answer alone, with no
// store of its own to look at.
TEST(Client, ADaemonsWarningIsPrintedOnceFromTheAnswer) {
  fs::create_directories(home().path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, home().supervisor_sock().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The first answer has no warning, the second has one with an escape character in it, and the
  // third has a warning again, with slightly different text.
  const std::vector<std::string> answers = {
      R"({"id":1,"result":{"n":1}})", R"({"id":1,"result":{"n":2},"warning":"registry store x came up \u001b[2J"})",
      R"({"id":1,"result":{"n":3},"warning":"registry store x came up"})"};
  // Accepts once per answer, because each call opens a connection of its own.
  std::thread server([&] {
    for (const auto& a : answers) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      (void)protocol::read_request(c, std::chrono::steady_clock::now() + 5s);
      (void)protocol::write_frame(c, a);
      ::close(c);
    }
  });
  // Only the second call prints, and the escape character is shown as \x1b instead of being sent.
  // The third stays silent although its text differs, so what counts is that a warning was already
  // printed. An earlier warning in the same process would break this expectation.
  const std::vector<std::string> printed = {"", "registry store x came up \\x1b[2J\n", ""};
  for (size_t i = 0; i < answers.size(); ++i) {
    ::testing::internal::CaptureStderr();
    auto r = call_if_running(home(), status());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    // The numbers 1 to 3 show that a warning leaves the result itself untouched.
    EXPECT_EQ((*r->result)["n"], i + 1);
    EXPECT_EQ(err, printed[i]) << i;
  }
  server.join();
  ::close(listener);
  // Shows that the client did not create a registry store while handling the warning.
  EXPECT_FALSE(fs::exists(testing::tree() / "home/.jiv/db/graph.db"));
}

// Returns a listening descriptor that the caller must close, or -1 when any step fails. The socket
// path must be free, since bind refuses an existing file.
int listen_on_supervisor_sock(int backlog) {
  fs::create_directories(home().path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, home().supervisor_sock().c_str(), sizeof addr.sun_path - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, backlog) != 0)
    return -1;
  return listener;
}

// The bound holds at every step, on the caller's own thread: a daemon that
// answers is heard, one that takes the request and never answers, or has
// stopped accepting so that its listen queue is full, is given up at the bound
// (nothing), and no daemon at all is the plain "not running".
TEST(Client, ACallWithinABoundGivesUpAtEveryStepADaemonStalls) {
  enum class Daemon { answers, never_answers, queue_full, absent };
  struct Case {
    const char* what;
    Daemon daemon;
  };
  const Case cases[] = {{"answers", Daemon::answers},
                        {"takes the request and never answers", Daemon::never_answers},
                        {"accepts nothing and its queue is full", Daemon::queue_full},
                        {"is not there", Daemon::absent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case binds the same path again, and closing a listener does not remove its socket file.
    fs::remove(home().supervisor_sock());
    int listener = -1;
    std::vector<int> queued;
    std::thread server;
    if (c.daemon != Daemon::absent) {
      // Backlog 0 asks for the shortest queue, so that the loop below fills it after few connects.
      listener = listen_on_supervisor_sock(c.daemon == Daemon::queue_full ? 0 : 1);
      ASSERT_GE(listener, 0);
    }
    if (c.daemon == Daemon::answers || c.daemon == Daemon::never_answers) {
      // The silent variant keeps its connection open by waiting in a second read, so the client
      // meets silence rather than a hangup. That read ends when the client closes, or after 5 s.
      server = std::thread([listener, answers = c.daemon == Daemon::answers] {
        int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) return;
        (void)protocol::read_request(conn, std::chrono::steady_clock::now() + 5s);
        if (answers)
          (void)protocol::write_frame(conn, R"({"id":1,"result":{"n":7}})");
        else
          (void)protocol::read_request(conn, std::chrono::steady_clock::now() + 5s);  // until the caller hangs up
        ::close(conn);
      });
    }
    if (c.daemon == Daemon::queue_full) {
      // Fill the queue of a listener that never accepts until a connect finds it full.
      for (int i = 0; i < 64; ++i) {
        // Non-blocking, because a connect to a full queue would otherwise wait; here it fails at
        // once and ends the loop.
        int q = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, home().supervisor_sock().c_str(), sizeof addr.sun_path - 1);
        const bool in = ::connect(q, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Kept open, the failed one included, so the queue stays full during the call and every
        // descriptor is closed at the end of the case.
        queued.push_back(q);
        if (!in) break;
      }
    }
    // 200 ms is far below the server's 5 s limits, so in the stalled cases the client's bound is
    // the one that runs out.
    auto r = call_running_within(home(), status(), 200ms);
    switch (c.daemon) {
      case Daemon::answers:
        // Two layers are checked: the optional tells whether the bound passed, and the Result
        // inside it tells whether the exchange worked.
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(*r) << r->error().message();
        EXPECT_EQ((*(*r)->result)["n"], 7);
        break;
      case Daemon::never_answers:
      case Daemon::queue_full: EXPECT_FALSE(r.has_value()); break;
      case Daemon::absent:
        // A missing daemon is known at once, so it comes back as an error inside the optional and
        // not as an expired bound.
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, ClientError::Kind::not_running);
        break;
    }
    // In the absent and full-queue cases no thread was started, and joining a non-joinable thread
    // would throw.
    if (server.joinable()) server.join();
    for (int q : queued) ::close(q);
    if (listener >= 0) ::close(listener);
  }
}

TEST(Client, MissingDaemonProgramIsNamed) {
  // Uses `call`, which may start a daemon, so the missing program is noticed on the way to
  // starting it. The message must carry the full path that was tried.
  auto r = call(home(), testing::tree() / "no-such-daemon", status());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientError::Kind::daemon_binary_not_found);
  EXPECT_NE(r.error().message().find("daemon binary not found: " + (testing::tree() / "no-such-daemon").string()),
            std::string::npos);
}

TEST(Client, DaemonThatDiesDuringStartupIsReportedWithItsStderr) {
  fs::create_directories(home().path());
  // Text from an earlier run must stay in the log, yet must not appear in the error for this
  // start; both are checked below.
  testing::write_file(home().path() / "daemon.stderr.log", "from an earlier start\n");
  // The script saves its environment for the checks below, writes 40 equal lines and a last one to
  // stderr, then exits with 3.
  auto d = script("dying-daemon",
                  "env > \"$JIV_AGENTS_HOME/child.env\"\n"
                  "i=0; while [ $i -lt 40 ]; do echo 'cannot bind' >&2; i=$((i+1)); done\n"
                  "echo 'giving up' >&2\nexit 3\n");
  ::setenv("CODEX_THREAD_ID", "t-1", 1);
  ::setenv("JIV_AGENTS_WORKER_BIN", "/w/bin", 1);
  auto r = ensure_daemon(home(), d);
  ::unsetenv("CODEX_THREAD_ID");
  ::unsetenv("JIV_AGENTS_WORKER_BIN");
  ASSERT_FALSE(r);
  // The excerpt holds this run's output only, with the 40 lines folded into one.
  EXPECT_EQ(r.error().message(),
            "daemon exited during startup with status exit status: 3 - daemon stderr: cannot bind (x40)\ngiving up");
  auto env = testing::read_file(home().path() / "child.env");
  // The child receives the home path and the worker setting, while CODEX_THREAD_ID, set in the
  // parent, must be removed before the start.
  EXPECT_NE(env.find("JIV_AGENTS_HOME=" + home().path().string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("JIV_AGENTS_WORKER_BIN=/w/bin\n"), std::string::npos);
  EXPECT_EQ(env.find("CODEX_THREAD_ID"), std::string::npos);
  EXPECT_NE(testing::read_file(home().path() / "daemon.stderr.log").find("from an earlier start"), std::string::npos);
}

TEST(Client, SilentExitWithTheLockFreeIsAStartupDeath) {
  // Exit status 0 does not count as success: with the lock free, no other daemon can be the one
  // serving, so the start is reported as failed.
  auto d = script("quiet-daemon", "exit 0\n");
  auto r = ensure_daemon(home(), d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon exited during startup with status exit status: 0 - no stderr captured");
}

TEST(Client, ALockHolderThatNeverBindsIsUnresponsive) {
  fs::create_directories(home().path());
  // The directory has to exist before the lock file can be created. Close-on-exec keeps a started
  // program from inheriting this descriptor, which would hold the lock after the close below.
  int fd = ::open(home().supervisor_sock_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // flock belongs to the open file description, so the probe's own open of the file conflicts with
  // this lock even within one process.
  EXPECT_FALSE(daemon_lock_is_free(home()));
  auto d = script("never-started", "exit 0\n");
  auto t0 = std::chrono::steady_clock::now();
  auto r = ensure_daemon(home(), d);
  ASSERT_FALSE(r);
  // The client must wait out the whole 10 s before giving up, which makes this test slow by
  // design. A held lock means some daemon may still bind, unlike the quiet exit in the previous
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(r.error().message(),
            "a daemon holds the supervisor singleton lock but did not answer within 10s - it is alive and saturated, "
            "not absent");
  ::close(fd);
  // Closing the only descriptor released the lock, so the probe sees it free although the file
  // still exists.
  EXPECT_TRUE(daemon_lock_is_free(home()));
}

}  // namespace
}  // namespace jiv::client
