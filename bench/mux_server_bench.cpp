// The mux server as its callers meet it: a one-shot Query round trip beside the
// same bytes bounced off a bare Unix-socket peer (goal at most 2x), a burst of
// concurrent one-shot connections, and a server's start until its first answer
// beside tmux starting a detached session and answering has-session (goal at
// most 1x; skipped when tmux is absent).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"

namespace {

using namespace jiv::bench;

const std::string kQuery = std::string("\x00\x00\x00\x07", 4) + "\"Query\"";

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One whole frame as it arrived (header and body), or empty.
std::string read_frame(int fd) {
  char h[4];
  if (!read_exact(fd, h, 4)) return {};
  const uint32_t n = (uint32_t(uint8_t(h[0])) << 24) | (uint32_t(uint8_t(h[1])) << 16) |
                     (uint32_t(uint8_t(h[2])) << 8) | uint8_t(h[3]);
  std::string f(h, 4);
  f.resize(4 + n);
  return read_exact(fd, f.data() + 4, n) ? f : std::string();
}

// A one-shot exchange: connect, send the query, read one reply, close.
std::string round_trip(const std::string& path) {
  int fd = connect_to(path);
  if (fd < 0) return {};
  std::string reply;
  if (::write(fd, kQuery.data(), kQuery.size()) == static_cast<ssize_t>(kQuery.size())) reply = read_frame(fd);
  ::close(fd);
  return reply;
}

std::string wait_for_info(const std::string& sock) {
  for (int i = 0; i < 200000; ++i) {
    std::string r = round_trip(sock);
    if (r.find("{\"Info\"") != std::string::npos) return r;
  }
  return {};
}

void stop(pid_t p) {
  jiv::bench::end_child(p, SIGTERM);
}

}  // namespace

int main() {
  const std::string jiv = std::filesystem::absolute(bin_dir() + "/jiv").lexically_normal().string();
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/mux_server_bench";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch + "/home");
  point_home_at(scratch + "/home");
  const std::string mux = scratch + "/m";
  setenv("JIV_MUX_DIR", mux.c_str(), 1);
  for (const char* v :
       {"JIV_AGENT_SELF", "JIV_CONFIG", "JIV_E2E", "JIV_OWNER_PID", "JIV_OWNER_BIRTH", "JIV_OWNER_SESSION"})
    unsetenv(v);
  const std::string sock = mux + "/bench.sock";

  pid_t server = jiv::bench::spawn_child({jiv, "mux", "server", "--server", "bench"});
  const std::string info = wait_for_info(sock);
  if (server < 0 || info.empty()) {
    std::fprintf(stderr, "bench_mux_server: the server never answered Query at %s\n", sock.c_str());
    if (server > 0) stop(server);
    return 1;
  }

  // The bare peer answers every query with the same bytes the server sent.
  const std::string echo_path = scratch + "/echo.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, echo_path.c_str(), sizeof a.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 128) != 0) return 1;
  std::atomic<bool> done{false};
  std::thread echo([&] {
    while (!done) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!read_frame(c).empty()) (void)!::write(c, info.data(), info.size());
      ::close(c);
    }
  });

  bool all_ok = true;
  auto stats = time_calls_in_turn({[&] { all_ok = all_ok && !round_trip(sock).empty(); },
                                   [&] { all_ok = all_ok && !round_trip(echo_path).empty(); }},
                                  1000);
  report("1000 sequential one-shot Query round trips vs a bare Unix-socket peer (goal <= 2x)", stats[0], stats[1]);
  done = true;
  ::close(connect_to(echo_path));
  echo.join();
  ::close(listener);

  stop(server);

  // The burst goes to a server that exits once idle, which it can only do when
  // every connection has ended: its exit shows the live count back at 0.
  setenv("JIV_E2E", "1", 1);
  setenv("JIV_IDLE_EXIT_GRACE_MS", "3000", 1);
  server = jiv::bench::spawn_child({jiv, "mux", "server", "--server", "bench"});
  unsetenv("JIV_E2E");
  unsetenv("JIV_IDLE_EXIT_GRACE_MS");
  all_ok = all_ok && !wait_for_info(sock).empty();
  auto burst = time_calls(
      [&] {
        std::vector<int> fds;
        for (int i = 0; i < 100; ++i) {
          int fd = connect_to(sock);
          if (fd >= 0 && ::write(fd, kQuery.data(), kQuery.size()) == static_cast<ssize_t>(kQuery.size()))
            fds.push_back(fd);
        }
        size_t answered = 0;
        for (int fd : fds) {
          answered += read_frame(fd).find("{\"Info\"") != std::string::npos;
          ::close(fd);
        }
        all_ok = all_ok && answered == 100;
      },
      20);
  int status = 0;
  const bool idle_exit = ::waitpid(server, &status, 0) == server && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  report_one(std::string("100 concurrent one-shot Query connections, all answered, live count back to 0: ") +
                 (idle_exit ? "yes" : "NO"),
             burst);
  all_ok = all_ok && idle_exit;

  const bool have_tmux = jiv::bench::run_child({"/usr/bin/env", "tmux", "-V"}) == 0;
  if (!have_tmux) {
    std::printf("mux server start until the first Info vs tmux: skipped, tmux is not installed\n");
  } else {
    // Only the start is timed: each server is stopped, and each tmux server
    // killed, outside the measured span.
    const std::string tmux_sock = "jiv-mux-bench-" + std::to_string(::getpid());
    std::vector<double> ours, theirs;
    auto since = [](std::chrono::steady_clock::time_point t0) {
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int i = 0; i < 20; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      pid_t p = jiv::bench::spawn_child({jiv, "mux", "server", "--server", "start"});
      all_ok = all_ok && !wait_for_info(mux + "/start.sock").empty();
      ours.push_back(since(t0));
      stop(p);
      t0 = std::chrono::steady_clock::now();
      all_ok = all_ok &&
               jiv::bench::run_child({"/usr/bin/env", "tmux", "-L", tmux_sock, "-f", "/dev/null", "new-session", "-d"}) == 0 &&
               jiv::bench::run_child({"/usr/bin/env", "tmux", "-L", tmux_sock, "has-session"}) == 0;
      theirs.push_back(since(t0));
      jiv::bench::run_child({"/usr/bin/env", "tmux", "-L", tmux_sock, "kill-server"});
    }
    report("mux server start until the first Info vs tmux new-session -d and has-session (goal <= 1x)", summarize(ours),
           summarize(theirs));
  }
  std::filesystem::remove_all(scratch);
  if (!all_ok) {
    std::fprintf(stderr, "bench_mux_server: a query went unanswered\n");
    return 1;
  }
  return 0;
}
