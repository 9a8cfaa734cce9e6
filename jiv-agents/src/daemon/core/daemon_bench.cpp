// The cost of the jiv-agents front and of the daemon, side by side with what
// they are built on: a fast verb beside a trivial process, an agent.status round
// trip through the daemon (1 and 100 concurrent clients) beside a plain
// Unix-socket echo of the same frame size, and a lazy start beside a call to a
// running daemon. Every daemon started here is tied to this process by an
// owner lease and killed at the end.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "os/census/census.h"
#include "protocol/wire/protocol.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_home;

int connect_to(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange as the client makes it: connect, write a request frame, read the answer, close.
bool round_trip(const fs::path& sock, const std::string& request_frame) {
  int fd = connect_to(sock);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < request_frame.size()) {
    ssize_t w = ::send(fd, request_frame.data() + done, request_frame.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  auto r = jiv::protocol::read_frame(fd, Clock::now() + std::chrono::seconds(10));
  ::close(fd);
  return r.has_value();
}

// A plain Unix-socket server that echoes back a frame of the daemon's answer size.
class EchoServer {
 public:
  EchoServer(fs::path path, size_t answer_size) : path_(std::move(path)), answer_(answer_size, 'x') {
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4096);
    auto framed = jiv::protocol::frame(answer_);
    reply_ = *framed;
    for (unsigned i = 0; i < std::max(4u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        while (!stop_) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) continue;
          if (jiv::protocol::read_frame(c, Clock::now() + std::chrono::seconds(10)))
            (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          ::close(c);
        }
      });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    for (auto& t : threads_) t.join();
    fs::remove(path_);
  }

 private:
  fs::path path_;
  std::string answer_, reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Runs `clients` threads each making `per_client` exchanges; per-exchange latencies in microseconds.
std::vector<double> round_trip_samples(const fs::path& sock, const std::string& frame, int clients, int per_client) {
  std::vector<double> all;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      std::vector<double> mine;
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        if (!round_trip(sock, frame)) continue;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> g(m);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  return all;
}

Stats concurrent_round_trips(const fs::path& sock, const std::string& frame, int clients, int per_client) {
  return summarize(round_trip_samples(sock, frame, clients, per_client));
}

// The daemon and the echo take turns round by round (which goes first
// alternates), so both meet the same machine load; each figure is over all of
// its rounds' exchanges.
std::pair<Stats, Stats> interleaved_round_trips(const fs::path& daemon, const fs::path& echo, const std::string& frame,
                                                int clients, int per_client, int rounds) {
  std::vector<double> d, e;
  for (int r = 0; r < rounds; ++r) {
    auto run = [&](const fs::path& sock, std::vector<double>& into) {
      auto got = round_trip_samples(sock, frame, clients, per_client);
      into.insert(into.end(), got.begin(), got.end());
    };
    if (r % 2 == 0) {
      run(daemon, d);
      run(echo, e);
    } else {
      run(echo, e);
      run(daemon, d);
    }
  }
  return {summarize(std::move(d)), summarize(std::move(e))};
}

std::optional<pid_t> daemon_pid(const fs::path& home) {
  std::ifstream f(home / "supervisor.sock.lock");
  long pid = 0;
  if (!(f >> pid) || pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void stop_daemon(const fs::path& home) {
  if (auto pid = daemon_pid(home)) {
    ::kill(*pid, SIGKILL);
    for (int i = 0; i < 200 && ::kill(*pid, 0) == 0; ++i) {
      if (jiv::census::pid_is_zombie(*pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::error_code ec;
  fs::remove(home / "supervisor.sock", ec);
}

void at_exit_stop() {
  if (!g_home.empty()) stop_daemon(g_home);
}

}  // namespace

int main() {
  // The owner lease ties every daemon started below to this process.
  own_the_daemons();
  const std::string agents = bin_dir() + "/jiv-agents";
  ::setenv("JIV_AGENTS_DAEMON_BIN", (bin_dir() + "/jiv-agents-daemon").c_str(), 1);
  fs::path scratch = fs::path(scratch_dir()) / "daemon-bench";
  fs::create_directories(scratch);
  g_home = scratch / "agents";
  ::setenv("JIV_AGENTS_HOME", g_home.c_str(), 1);
  std::atexit(at_exit_stop);

  // 1. A fast verb from start to exit, beside a trivial process. The floor: a program of no work that carries the
  // libraries whose set-up runs before main in jiv-agents, linked as the programs are. The three are taken in turn, so
  // a change in the machine's load does not fall on one of them alone.
  // Beneath that floor, a program of no work that loads only the shared libraries jiv-agents loads.
  const std::string floor_program = (fs::path(self_exe()).parent_path() / "startup_floor").string();
  const std::string libs_program = (fs::path(self_exe()).parent_path() / "startup_libs").string();
  auto in_turn = time_commands({{"/bin/true"}, {agents, "state-root"}, {floor_program}, {libs_program}}, 100);
  const Stats& trivial = in_turn[0];
  const Stats& fast = in_turn[1];
  const Stats& floor_run = in_turn[2];
  const Stats& libs_run = in_turn[3];
  report("fast verb (state-root) vs /bin/true", fast, trivial);
  // Start-up work shows as pages touched before any of the verb's own work: these
  // lines grow when something is built before main or a library joins the load.
  report_faults("fast verb (state-root) page faults vs /bin/true (goal: time <= 1.4x)", fast, trivial);
  std::printf("dynamic initialisers run before main by jiv-agents: %d\n", dynamic_initialisers(agents));
  report("start-up floor (no work, the libraries of jiv-agents) vs /bin/true", floor_run, trivial);
  report("fast verb (state-root) vs the start-up floor", fast, floor_run);
  report_faults("start-up floor page faults vs /bin/true", floor_run, trivial);
  report("the shared libraries' load alone (an empty program with the shared libraries of jiv-agents) vs /bin/true",
         libs_run, trivial);
  report("fast verb (state-root) vs the shared libraries' load alone", fast, libs_run);
  report_faults("the shared libraries' load alone page faults vs /bin/true", libs_run, trivial);

  // 2. The cost of a lazy start, beside a call to a running daemon.
  std::vector<double> starts;
  for (int i = 0; i < 8; ++i) {
    stop_daemon(g_home);
    auto t0 = Clock::now();
    auto s = time_command({agents, "list", "--json", "--no-discovered"}, 1);
    (void)s;
    starts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  auto warm = time_command({agents, "list", "--json", "--no-discovered"}, 30);
  report("lazy start + list vs list on a running daemon", summarize(starts), warm);

  // 3. agent.status round trips through the daemon beside a raw echo of the same frame size.
  jiv::protocol::Request req;
  req.method = "agent.status";
  std::string request_frame = *jiv::protocol::frame(jiv::protocol::request_body(req));
  const fs::path sock = g_home / "supervisor.sock";
  int probe = connect_to(sock);
  if (probe < 0) {
    std::fprintf(stderr, "daemon did not come up\n");
    return 1;
  }
  ::close(probe);
  // Size of the daemon's answer, so the echo carries the same bytes.
  size_t answer_size = 0;
  {
    int fd = connect_to(sock);
    (void)::send(fd, request_frame.data(), request_frame.size(), MSG_NOSIGNAL);
    auto body = jiv::protocol::read_frame(fd, Clock::now() + std::chrono::seconds(10));
    ::close(fd);
    answer_size = body ? body->size() : 256;
  }
  EchoServer echo(scratch / "echo.sock", answer_size);
  concurrent_round_trips(sock, request_frame, 1, 50);  // warm caches
  concurrent_round_trips(scratch / "echo.sock", request_frame, 1, 50);
  auto [d1, e1] = interleaved_round_trips(sock, scratch / "echo.sock", request_frame, 1, 400, 10);
  report("agent.status round trip, 1 client vs raw socket echo", d1, e1);
  auto [d100, e100] = interleaved_round_trips(sock, scratch / "echo.sock", request_frame, 100, 10, 12);
  report("agent.status round trip, 100 clients vs raw socket echo", d100, e100);

  stop_daemon(g_home);
  return 0;
}
