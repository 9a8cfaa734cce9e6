// The real keeper program, driven over its socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"
#include "protocol/keeper_frame/keeper_frame.h"

namespace pk = jiv::pane_keeper;
namespace fs = std::filesystem;
using W = std::vector<std::string>;

namespace {

struct Keeper {
  pid_t pid = -1;
  fs::path sock, err;
};

// Starts the worker's pane lane with its stderr in a file; returns once the socket answers.
Keeper start_keeper(const std::string& name, const W& child, const std::vector<std::string>& env = {},
                    bool wait_for_socket = true, const fs::path& base = jiv::testing::tree()) {
  Keeper k;
  k.sock = base / "m" / "panes" / (name + ".sock");
  k.err = jiv::testing::tree() / (name + ".err");
  W argv = {jiv::testing::bin("jiv-agents-worker").string(), "--pane", "--sock", k.sock.string(), "--session", "m",
            "--pane-key", "1", "--"};
  argv.insert(argv.end(), child.begin(), child.end());
  k.pid = ::fork();
  if (k.pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int fd = ::open(k.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (wait_for_socket) {
    for (int i = 0; i < 3000 && !fs::exists(k.sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return k;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The socket's file appears at the bind, a moment before the keeper listens:
// a refusal then is waited out (the bound only stops a hung run).
int connect_to(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  for (int tries = 0;; ++tries) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    const int why = errno;
    ::close(fd);
    if (why != ECONNREFUSED || tries >= 3000) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void send_all(int fd, const std::string& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }

// The frames that arrive until `done` says so, or the connection ends, or 30 s
// of silence (a loaded machine can be slow; the bound only stops a hung run).
struct Reader {
  explicit Reader(int f) : fd(f) {}
  int fd;
  std::string buf;
  bool closed = false;
  std::optional<pk::Frame> next(int quiet_ms = 30000) {
    for (;;) {
      auto d = pk::decode(buf);
      if (d.kind == pk::Decode::frame) {
        buf.erase(0, d.consumed);
        return d.value;
      }
      struct pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return std::nullopt;
      char c[8192];
      ssize_t n = ::read(fd, c, sizeof c);
      if (n <= 0) {
        closed = true;
        return std::nullopt;
      }
      buf.append(c, n);
    }
  }
  // Output frames until `text` has been seen in them.
  bool output_until(const std::string& text, std::string* seen = nullptr) {
    std::string all;
    while (auto f = next()) {
      if (f->tag == pk::kOutput) all += f->bytes;
      if (all.find(text) != std::string::npos) {
        if (seen) *seen = all;
        return true;
      }
    }
    if (seen) *seen = all;
    return false;
  }
};

jiv::json_text::Json identify(Reader& r) {
  send_all(r.fd, pk::encode(pk::kHello));
  while (auto f = r.next())
    if (f->tag == pk::kInfo) return jiv::json_text::Json::parse(f->bytes);
  return nullptr;
}

}  // namespace

TEST(KeeperProgram, ExitsWithItsChildsCodeAndLeavesNoSocket) {
  jiv::testing::ChildProcesses guard;
  auto k = start_keeper("m-1", {"sh", "-c", "exit 7"}, {}, false);
  guard.adopt(k.pid);
  EXPECT_EQ(wait_exit(k.pid), 7);
  EXPECT_FALSE(fs::exists(k.sock));
  EXPECT_EQ(jiv::testing::mode_of(k.sock.parent_path()), 0700u);

  auto killed = start_keeper("m-2", {"sh", "-c", "kill -9 $$"}, {}, false);
  guard.adopt(killed.pid);
  EXPECT_EQ(wait_exit(killed.pid), 1);
}

TEST(KeeperProgram, IdentifySeatsTheFirstClientAndReplaysTheRing) {
  jiv::testing::ChildProcesses guard;
  auto k = start_keeper("m-1", {"sh", "-c", "echo ready-marker; exec cat"});
  guard.adopt(k.pid);
  ASSERT_TRUE(fs::exists(k.sock));
  struct stat st {};
  ASSERT_EQ(::lstat(k.sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Reader a{connect_to(k.sock)};
  ASSERT_GE(a.fd, 0);
  auto info = identify(a);
  ASSERT_TRUE(info.is_object());
  W keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (W{"v", "keeper_pid", "child_pid", "argv", "cwd", "rows", "cols", "started_at", "session_id",
                     "subscriber", "build", "drift"}));
  EXPECT_EQ(info["v"], 2);
  EXPECT_EQ(info["subscriber"], true);
  EXPECT_EQ(info["drift"], "fresh");
  EXPECT_EQ(info["keeper_pid"], k.pid);
  EXPECT_TRUE(a.output_until("ready-marker"));

  // A watcher is answered on its own connection, and its typing has no effect.
  Reader b{connect_to(k.sock)};
  auto watcher = identify(b);
  EXPECT_EQ(watcher["subscriber"], false);
  send_all(b.fd, pk::encode(pk::kInput, "from-watcher\n"));
  send_all(a.fd, pk::encode(pk::kInput, "from-subscriber\n"));
  std::string seen;
  EXPECT_TRUE(a.output_until("from-subscriber", &seen));
  EXPECT_EQ(seen.find("from-watcher"), std::string::npos) << seen;

  // Resize is answered with what was asked.
  send_all(a.fd, pk::encode_size(pk::kResize, 0, 0));
  std::optional<pk::Frame> f;
  while ((f = a.next()) && f->tag != pk::kResized) {
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rows, 0);
  EXPECT_EQ(f->cols, 0);

  // The subscriber leaves with a bad frame: its seat is emptied, the watcher stays one.
  send_all(a.fd, std::string("\x09\x00\x00\x00\x00", 5));
  while (a.next()) {
  }
  EXPECT_TRUE(a.closed);
  ::close(a.fd);
  EXPECT_EQ(identify(b)["subscriber"], false);
  Reader c{connect_to(k.sock)};
  EXPECT_EQ(identify(c)["subscriber"], true);
  EXPECT_NE(jiv::testing::read_file(k.err).find(
                "jiv-agents-worker: keeper client: frame tag 9 with 0 payload byte(s) is not a keeper frame; dropping it"),
            std::string::npos);

  // A frame announcing more than 16 MiB is refused before it is read.
  Reader big{connect_to(k.sock)};
  send_all(big.fd, std::string("\x01\x01\x00\x00\x01", 5));
  while (big.next()) {
  }
  EXPECT_TRUE(big.closed);
  ::close(big.fd);

  // A second keeper on the same path is refused while the first serves. Its
  // probe of the socket is a connection too, so it is made while a subscriber
  // holds the seat: the probe is a watcher then, and the seat stays put.
  // Both keepers write to one error file (they share the name): the second's is what it adds.
  const std::size_t written = jiv::testing::read_file(k.err).size();
  auto second = start_keeper("m-1", {"sleep", "100"}, {}, false);
  guard.adopt(second.pid);
  EXPECT_EQ(wait_exit(second.pid), 2);
  EXPECT_EQ(jiv::testing::read_file(second.err).substr(written),
            "jiv-agents-worker: keeper socket " + k.sock.string() + " already has a live listener behind it\n");

  // EndChild from the subscriber ends the child; the subscriber gets its Exit.
  send_all(c.fd, pk::encode(pk::kEndChild));
  while ((f = c.next()) && f->tag != pk::kExit) {
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 1u);  // cat ends by SIGTERM
  EXPECT_EQ(wait_exit(k.pid), 1);
  EXPECT_FALSE(fs::exists(k.sock));
  ::close(b.fd);
  ::close(c.fd);
}

TEST(KeeperProgram, APeerOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  jiv::testing::ChildProcesses guard;
  // A place the other uid can reach (the test tree may not be), so only the peer check stands.
  char dir_template[] = "/tmp/jiv-keeper-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  auto k = start_keeper("m-1", {"sleep", "100"}, {}, true, dir_template);
  guard.adopt(k.pid);
  // The peer keeps root's group, so the group bits must let it through as well.
  for (fs::path d = k.sock.parent_path(); d != d.root_path(); d = d.parent_path()) {
    struct stat ds {};
    if (::stat(d.c_str(), &ds) == 0 && (ds.st_mode & S_IXOTH) == 0) ::chmod(d.c_str(), (ds.st_mode & 07777) | 0055);
  }
  ::chmod(k.sock.c_str(), 0666);
  pid_t p = ::fork();
  if (p == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    Reader r{connect_to(k.sock)};
    if (r.fd < 0) ::_exit(4);
    (void)::send(r.fd, pk::encode(pk::kHello).data(), 5, MSG_NOSIGNAL);
    auto f = r.next();
    ::_exit(!f && r.closed ? 0 : 5);
  }
  EXPECT_EQ(wait_exit(p), 0);
  EXPECT_NE(jiv::testing::read_file(k.err).find("jiv-agents-worker: keeper client: peer uid 65534 refused; dropping it"),
            std::string::npos);
  ::kill(k.pid, SIGTERM);
  EXPECT_EQ(wait_exit(k.pid), 1);
  fs::remove_all(dir_template);
}

TEST(KeeperProgram, SigtermEndsAChildThatIgnoresItWithSigkill) {
  jiv::testing::ChildProcesses guard;
  auto k = start_keeper("m-1", {"sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"});
  guard.adopt(k.pid);
  Reader r{connect_to(k.sock)};
  identify(r);
  ASSERT_TRUE(r.output_until("armed"));
  ::kill(k.pid, SIGTERM);
  EXPECT_EQ(wait_exit(k.pid), 1);
  ::close(r.fd);
}

TEST(KeeperProgram, AKeeperWhoseSocketDirectoryIsGoneEndsItsChild) {
  jiv::testing::ChildProcesses guard;
  auto k = start_keeper("m-1", {"sleep", "100"}, {"JIV_KEEPER_ORPHAN_POLL_MS=200"});
  guard.adopt(k.pid);
  ASSERT_TRUE(fs::exists(k.sock));
  Reader r{connect_to(k.sock)};
  auto info = identify(r);
  ::close(r.fd);
  fs::remove_all(k.sock.parent_path());
  EXPECT_EQ(wait_exit(k.pid), 1);
  EXPECT_NE(jiv::testing::read_file(k.err).find("jiv-agents-worker: keeper_orphaned sock=" + k.sock.string() +
                                                " reason=socket_dir_gone child_pid=" +
                                                std::to_string(info["child_pid"].get<int>())),
            std::string::npos)
      << jiv::testing::read_file(k.err);
}

TEST(KeeperProgram, TheChildIsKilledWhenTheDeclaredOwnerIsGone) {
  jiv::testing::ChildProcesses guard;
  pid_t owner = guard.sleeper();
  auto birth = jiv::process_proof::process_start_time(static_cast<uint32_t>(owner));
  ASSERT_TRUE(birth);
  auto k = start_keeper("m-1", {"sleep", "100"},
                        {"JIV_TEST_OWNER_PID=" + std::to_string(owner), "JIV_TEST_OWNER_BIRTH=" + std::to_string(*birth)});
  guard.adopt(k.pid);
  Reader r{connect_to(k.sock)};
  auto info = identify(r);
  ASSERT_TRUE(info.is_object());
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_EQ(wait_exit(k.pid), 1);
  EXPECT_NE(jiv::testing::read_file(k.err).find("jiv-agents-worker: test_keeper_reaped child_pid=" +
                                                std::to_string(info["child_pid"].get<int>()) + " owner_pid=" +
                                                std::to_string(owner) + " owner_birth=" + std::to_string(*birth)),
            std::string::npos)
      << jiv::testing::read_file(k.err);
  ::close(r.fd);
}
