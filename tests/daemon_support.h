#pragma once
// Helpers of the end-to-end tests that start real daemons in the test's
// temporary agents home. Every daemon a test starts is tied to the test process
// by an owner lease (so it dies with the test binary), gets a short idle limit,
// and is killed by its pid when the test ends.

#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "store/store_conn/store_conn.h"

namespace jiv::testing::daemon_support {

namespace fs = std::filesystem;
using json_text::Json;

inline fs::path agents_home() { return tree() / "home/.jiv/agents"; }
inline fs::path sock_path() { return agents_home() / "supervisor.sock"; }

/// Environment for a child that may start a daemon: owner lease on this test
/// process and the given idle limit.
inline RunOptions daemon_env(int idle_secs = 60) {
  RunOptions o;
  o.env["JIV_TEST_OWNER_PID"] = std::to_string(::getpid());
  auto birth = process_proof::process_start_time(static_cast<uint32_t>(::getpid()));
  o.env["JIV_TEST_OWNER_BIRTH"] = std::to_string(birth.value_or(0));
  o.env["JIV_AGENTS_IDLE_EXIT_SECS"] = std::to_string(idle_secs);
  o.env["JIV_AGENTS_DAEMON_BIN"] = bin("jiv-agents-daemon").string();
  return o;
}

/// The pid recorded in supervisor.sock.lock, or none.
inline std::optional<pid_t> lock_pid() {
  std::ifstream f(agents_home() / "supervisor.sock.lock");
  long pid = 0;
  if (!(f >> pid) || pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

/// True while the process exists and is not a zombie (an orphaned daemon is
/// reaped by whoever adopted it, which may take its time).
inline bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // Read through the one reader, which answers none for a process that ends
  // mid-read (a stream would throw); a state it cannot read counts as alive.
  auto state = process_proof::process_state(static_cast<uint32_t>(pid));
  return !state || *state != 'Z';
}

/// How long a stopped daemon may take to leave: its shutdown ends the threads of
/// whatever tick or pass it is in, which under ThreadSanitizer on a loaded
/// machine has taken more than half a minute. The bound only stops a hung run.
constexpr std::chrono::seconds kExitBound{120};

/// Waits until `pred` holds or `limit` passes.
template <class F>
bool wait_for(F pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

/// Kills every daemon whose pid the lock file names, when the test ends.
struct DaemonReaper {
  ~DaemonReaper() {
    if (auto pid = lock_pid(); pid && alive(*pid)) {
      ::kill(*pid, SIGKILL);
      wait_for([&] { return !alive(*pid); }, std::chrono::milliseconds(2000));
    }
  }
};

/// The events journaled in the agents home, in order.
inline std::vector<Json> journal() {
  std::vector<Json> out;
  auto c = store_conn::open_read(agents_home() / "events.db");
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  if (!st) return out;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    if (auto v = json_text::parse(st->col_text(0))) out.push_back(*v);
  }
  return out;
}

/// The events of one type.
inline std::vector<Json> events_of(const std::string& type) {
  std::vector<Json> out;
  for (auto& e : journal())
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

/// A connected Unix socket to the daemon, or -1.
inline int connect_raw() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path().c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

/// `o` with the daemon's main loop ticking every `ms` instead of every 5 s, so a
/// test of what a tick decides waits for ticks rather than for seconds. A lazily
/// started daemon inherits no test switch of its client: start it with
/// `start_daemon_directly`.
inline RunOptions ticking_every(RunOptions o, int ms) {
  o.env["JIV_TEST_DAEMON_TICK_MS"] = std::to_string(ms);
  return o;
}

/// Starts `program` (the daemon) as the operator's own shell would, with `o`'s
/// environment, detached from the test (init adopts it, so it never lingers as
/// the test's zombie), and returns its pid once it has started serving; -1 when
/// it did not come up.
inline pid_t start_daemon_directly(const RunOptions& o, const fs::path& program = bin("jiv-agents-daemon")) {
  const fs::path home = agents_home();
  fs::create_directories(home);
  const std::string prog = program.string();
  const std::string home_arg = home.string();
  const std::string log = (home / "daemon.stderr.log").string();
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    for (const auto& [k, v] : o.env) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    ::setenv("JIV_AGENTS_HOME", home_arg.c_str(), 1);
    int null_fd = ::open("/dev/null", O_RDWR);
    int err_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_fd >= 0) ::dup2(null_fd, 0), ::dup2(null_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execl(prog.c_str(), prog.c_str(), "--home", home_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::optional<pid_t> pid;
  bool up = wait_for(
      [&] {
        pid = lock_pid();
        if (!pid || !alive(*pid)) return false;
        // The socket is bound before the daemon has looked at itself (its
        // program's fingerprint, its recovery): it serves once it journals
        // its start.
        return !events_of("daemon_started").empty();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(up) << "the daemon did not come up; its stderr: " << read_file(log);
  return up ? *pid : -1;
}

/// Starts a daemon through the client's lazy start with `o` and returns its pid.
inline pid_t start_daemon(const RunOptions& o) {
  auto r = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto pid = lock_pid();
  EXPECT_TRUE(pid.has_value());
  return pid.value_or(-1);
}

/// Starts a daemon through the client's lazy start and returns its pid.
inline pid_t start_daemon(int idle_secs = 60) { return start_daemon(daemon_env(idle_secs)); }

/// A frame's four-byte little-endian length header.
inline std::string header(uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

/// `body` with its length header in front.
inline std::string framed(const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; }

/// Sends all of `bytes` on `fd`; the test fails on a short write.
inline void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(w, 0) << std::strerror(errno);
    done += static_cast<size_t>(w);
  }
}

}  // namespace jiv::testing::daemon_support
