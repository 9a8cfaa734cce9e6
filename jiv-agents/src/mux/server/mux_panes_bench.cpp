// The mux server with real panes, each figure beside tmux on the same work in the
// same run (skipped with a line when tmux is absent): a pane printing two million
// lines until its last line is in a frame for one headless client (goal at most
// 1x), beside the floor of the same lines drained by a bare reader of a
// pseudo-terminal; `yes` flooding a pane for 5 s with one client reading, server
// CPU time (goal at most 1x), beside the floor of any reader of that pane: a
// process that only reads the flooded pseudo-terminal and throws the bytes away;
// and the server's memory per idle shell pane, 50 panes less one (goal at most
// 1.5x), beside the floor of a thread parked on each pane's pseudo-terminal.
// The seq and memory figures, which vary more between runs than between
// servers, are medians of five runs of each taken in turns.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/grid/pane.h"
#include "mux/session/testing/bench_scratch.h"
#include "mux/wire/messages.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string g_scratch, g_jiv, g_mux;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const std::string& path) { std::ofstream(path).put('\n'); }

// Seconds of CPU (user and system) a process has used.
double cpu_seconds(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in KiB.
double rss_kib(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// A script that waits for `go` and then runs `body`.
std::string gated(const std::string& name, const std::string& go, const std::string& body) {
  const std::string path = g_scratch + "/" + name;
  std::ofstream(path) << "#!/bin/sh\nwhile [ ! -e " << go << " ]; do sleep 0.01; done\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class Client {
 public:
  explicit Client(const std::string& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    for (int i = 0; i < 2000 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
      std::this_thread::sleep_for(5ms);
  }
  ~Client() { ::close(fd_); }
  bool attach(uint16_t rows, uint16_t cols, const std::string& cwd) {
    const std::string body = "{\"Attach\":{\"proto\":109,\"build\":\"bench\",\"rows\":" + std::to_string(rows) +
                             ",\"cols\":" + std::to_string(cols) + ",\"cwd\":\"" + cwd + "\"}}";
    std::string f(4, '\0');
    const auto n = static_cast<uint32_t>(body.size());
    f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
    f += body;
    return ::write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }
  // The next message body, or empty once the connection ends.
  std::string next() {
    char h[4];
    if (!exact(h, 4)) return {};
    const uint32_t n = (uint32_t(uint8_t(h[0])) << 24) | (uint32_t(uint8_t(h[1])) << 16) |
                       (uint32_t(uint8_t(h[2])) << 8) | uint8_t(h[3]);
    std::string body(n, '\0');
    return exact(body.data(), n) ? body : std::string();
  }
  bool until(const std::string& prefix) {
    for (;;) {
      std::string b = next();
      if (b.empty()) return false;
      if (b.rfind(prefix, 0) == 0) return true;
    }
  }

 private:
  bool exact(char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

struct Server {
  pid_t pid = -1;
  std::string sock;
  explicit Server(const std::string& shell) {
    static int n = 0;
    const std::string name = "b" + std::to_string(++n);
    sock = g_mux + "/" + name + ".sock";
    setenv("SHELL", shell.c_str(), 1);
    pid = jiv::bench::spawn_child({g_jiv, "mux", "server", "--server", name});
  }
  ~Server() {
    jiv::bench::end_child(pid, SIGTERM);
  }
};

struct Tmux {
  std::string sock;
  explicit Tmux(const std::string& command) {
    static int n = 0;
    sock = g_scratch + "/tmux" + std::to_string(++n);
    // A tmux server runs every pane command through the shell SHELL names, and
    // each of our servers leaves SHELL naming its own pane's script.
    setenv("SHELL", "/bin/sh", 1);
    jiv::bench::run_child({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "s", "-x", "80", "-y", "24", command});
  }
  ~Tmux() { jiv::bench::run_child({"tmux", "-S", sock, "kill-server"}); }
  pid_t server_pid() {
    const std::string out = g_scratch + "/tmux.pid";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    jiv::bench::run_child({"tmux", "-S", sock, "display-message", "-p", "-t", "s", "#{pid}"}, fd);
    if (fd >= 0) ::close(fd);
    return static_cast<pid_t>(std::atol(slurp(out).c_str()));
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Ours: the headless client reads until a frame shows the last line.
double seq_ours() {
  const std::string go = g_scratch + "/go-seq-" + std::to_string(Clock::now().time_since_epoch().count());
  Server s(gated("seq-ours", go, "seq 1 2000000\nexec sleep 600"));
  const std::string cwd = g_scratch + "/seq";
  fs::create_directories(cwd);
  {
    Client maker(s.sock);
    if (!maker.attach(24, 80, cwd) || !maker.until("{\"Layout\"")) return -1;
  }
  Client viewer(s.sock);
  if (!viewer.attach(0, 0, cwd) || !viewer.until("{\"Layout\"")) return -1;
  const auto start = Clock::now();
  touch(go);
  for (;;) {
    std::string b = viewer.next();
    if (b.empty()) return -1;
    if (b.rfind("{\"Frame\"", 0) != 0) continue;
    auto m = jiv::proto::decode_message<jiv::proto::ServerMsg>(std::string_view(b));
    if (!m) continue;
    const std::string text = jiv::vt::frame_text(std::get<jiv::proto::Frame>(m->get("frame")->data));
    if (text.find("2000000") != std::string::npos) return seconds_since(start);
  }
}

double seq_tmux() {
  const std::string go = g_scratch + "/go-seq-tmux-" + std::to_string(Clock::now().time_since_epoch().count());
  Tmux t("");
  jiv::bench::run_child({"tmux", "-S", t.sock, "kill-session", "-t", "s"});
  const std::string script =
      gated("seq-tmux", go, "seq 1 2000000\ntmux -S " + t.sock + " wait-for -S done\nexec sleep 600");
  jiv::bench::run_child({"tmux", "-S", t.sock, "-f", "/dev/null", "new-session", "-d", "-s", "s", "-x", "80", "-y", "24", script});
  pid_t waiter = jiv::bench::spawn_child({"tmux", "-S", t.sock, "wait-for", "done"});
  std::this_thread::sleep_for(100ms);  // the waiter is listening before the work starts
  const auto start = Clock::now();
  touch(go);
  ::waitpid(waiter, nullptr, 0);
  return seconds_since(start);
}

double flood_ours() {
  const std::string go = g_scratch + "/go-yes";
  Server s(gated("yes-ours", go, "exec yes"));
  const std::string cwd = g_scratch + "/yes";
  fs::create_directories(cwd);
  Client c(s.sock);
  if (!c.attach(24, 80, cwd) || !c.until("{\"Layout\"")) return -1;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done && !c.next().empty()) {}
  });
  const double before = cpu_seconds(s.pid);
  touch(go);
  std::this_thread::sleep_for(5s);
  const double used = cpu_seconds(s.pid) - before;
  done = true;
  if (s.pid > 0) ::kill(s.pid, SIGTERM);
  reader.join();
  return used;
}

double flood_tmux() {
  const std::string go = g_scratch + "/go-yes-tmux";
  Tmux t(gated("yes-tmux", go, "exec yes"));
  const pid_t server = t.server_pid();
  // A control-mode client is attached and reads every byte the pane writes.
  pid_t client = jiv::bench::spawn_child({"tmux", "-S", t.sock, "-C", "attach", "-t", "s"});
  std::this_thread::sleep_for(200ms);
  const double before = cpu_seconds(server);
  touch(go);
  std::this_thread::sleep_for(5s);
  const double used = cpu_seconds(server) - before;
  jiv::bench::end_child(client, SIGKILL);
  // A server busy with the flood may not answer kill-server in time, and one
  // left behind floods on: it is ended outright, which ends `yes` with it.
  if (server > 0) ::kill(server, SIGKILL);
  return used;
}

// A child process that reads a pseudo-terminal and throws the bytes away, ending
// at the terminal's end (every writer of its other side gone).
pid_t bare_reader(int master, int slave) {
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(slave);
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
    }
  }
  return reader;
}

// Starts `argv` (when `start`) with the terminal's slave side as its standard
// output, then closes both sides here, so the reader sees the terminal's end
// once it exits.
bool spawn_writer(int master, int slave, char* argv[], pid_t& pid, bool start) {
  if (!start) {
    ::close(slave);
    ::close(master);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_addclose(&fa, master);
  const bool spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  ::close(master);
  return spawned;
}

// The least any server pays for the flood: CPU of a process that reads the
// pseudo-terminal `yes` writes to as fast as it fills, and does nothing else.
double flood_floor() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  const pid_t reader = bare_reader(master, slave);
  char* argv[] = {const_cast<char*>("yes"), nullptr};
  pid_t yes = -1;
  const bool spawned = spawn_writer(master, slave, argv, yes, reader > 0);
  double used = -1;
  if (spawned) {
    const double before = cpu_seconds(reader);
    std::this_thread::sleep_for(5s);
    used = cpu_seconds(reader) - before;
    jiv::bench::end_child(yes, SIGKILL);
  }
  if (reader > 0) {
    jiv::bench::end_child(reader, SIGKILL);
  }
  return used;
}

// The least any server's `seq` figure can be: the same two million lines written
// into a pseudo-terminal that a bare process reads and throws away, until the
// last byte is read. Most of it is `seq` itself, which writes a line at a time to
// a terminal.
double seq_floor() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  const pid_t reader = bare_reader(master, slave);
  char* argv[] = {const_cast<char*>("seq"), const_cast<char*>("1"), const_cast<char*>("2000000"), nullptr};
  pid_t seq = -1;
  const auto start = Clock::now();
  const bool spawned = spawn_writer(master, slave, argv, seq, reader > 0);
  double took = -1;
  if (spawned) {
    ::waitpid(seq, nullptr, 0);
    // The reader ends at the terminal's end, once it has read every byte.
    ::waitpid(reader, nullptr, 0);
    took = seconds_since(start);
  } else if (reader > 0) {
    jiv::bench::end_child(reader, SIGKILL);
  }
  return took;
}

// Memory per pane between one idle shell pane and fifty.
double rss_ours() {
  Server s("/bin/sh");
  auto open_pane = [&](int i) {
    const std::string cwd = g_scratch + "/idle/" + std::to_string(i);
    fs::create_directories(cwd);
    Client c(s.sock);
    return c.attach(24, 80, cwd) && c.until("{\"Layout\"");
  };
  if (!open_pane(0)) return -1;
  std::this_thread::sleep_for(500ms);
  const double one = rss_kib(s.pid);
  for (int i = 1; i < 50; ++i)
    if (!open_pane(i)) return -1;
  std::this_thread::sleep_for(500ms);
  return (rss_kib(s.pid) - one) / 49;
}

// The least a server pays per pane while it keeps a thread reading each pane's
// terminal: a process that holds pseudo-terminals, each with one thread parked
// waiting for its output, per terminal between one and fifty.
double rss_floor() {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(report[0]);
    auto open_one = [] {
      int master = -1, slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ::_exit(1);
      std::thread([master] {
        for (;;) {
          pollfd p{master, POLLIN, 0};
          (void)::poll(&p, 1, -1);
          if (p.revents != 0) ::usleep(1000);
        }
      }).detach();
    };
    open_one();
    std::this_thread::sleep_for(500ms);
    double kib[2] = {rss_kib(::getpid()), 0};
    for (int i = 1; i < 50; ++i) open_one();
    std::this_thread::sleep_for(500ms);
    kib[1] = rss_kib(::getpid());
    (void)!::write(report[1], kib, sizeof kib);
    for (;;) ::pause();
  }
  ::close(report[1]);
  double kib[2] = {0, 0};
  const bool read_all = holder > 0 && ::read(report[0], kib, sizeof kib) == static_cast<ssize_t>(sizeof kib);
  ::close(report[0]);
  jiv::bench::end_child(holder, SIGKILL);
  return read_all ? (kib[1] - kib[0]) / 49 : -1;
}

double rss_tmux() {
  Tmux t("/bin/sh");
  const pid_t server = t.server_pid();
  std::this_thread::sleep_for(500ms);
  const double one = rss_kib(server);
  // "s:" is the session's next free window; "s" would be its current window's
  // index plus one, taken after the first new window, so every later one would fail.
  for (int i = 1; i < 50; ++i) jiv::bench::run_child({"tmux", "-S", t.sock, "new-window", "-d", "-t", "s:", "/bin/sh"});
  std::this_thread::sleep_for(500ms);
  return (rss_kib(server) - one) / 49;
}

// Runs of one figure, taken in turns with tmux's and the floor's.
constexpr int kTurns = 5;

struct Turns {
  std::vector<double> ours_runs, theirs_runs, floor_runs;
  double ours = -1, theirs = 0, floor = -1;  // medians; -1 once a run failed, tmux's 0 without tmux
  void print(const char* what, const char* unit) const {
    auto list = [](const std::vector<double>& v) {
      std::string out;
      char one[32];
      for (double x : v) {
        std::snprintf(one, sizeof one, "%s%.3f", out.empty() ? "" : " ", x);
        out += one;
      }
      return out;
    };
    std::printf("%s, %d runs each in turn (%s): ours %s | tmux %s | floor %s\n", what, kTurns, unit,
                list(ours_runs).c_str(), theirs_runs.empty() ? "skipped" : list(theirs_runs).c_str(),
                list(floor_runs).c_str());
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  for (double x : v)
    if (x < 0) return -1;
  return jiv::bench::summarize(std::move(v)).p50;
}

Turns in_turn(double (*theirs)(), double (*ours)(), double (*floor)()) {
  Turns t;
  for (int i = 0; i < jiv::bench::rounds(kTurns); ++i) {
    if (theirs) t.theirs_runs.push_back(theirs());
    t.ours_runs.push_back(ours());
    t.floor_runs.push_back(floor());
  }
  t.ours = median(t.ours_runs);
  t.floor = median(t.floor_runs);
  if (theirs) t.theirs = std::max(median(t.theirs_runs), 0.0);
  return t;
}

}  // namespace

int main() {
  const auto scratch = jiv::mux_bench::prepare("mux_panes_bench");
  g_jiv = scratch.jiv;
  g_scratch = scratch.root;
  g_mux = scratch.mux;
  const bool have_tmux = jiv::bench::run_child({"tmux", "-V"}) == 0;
  auto line = [&](const char* what, double ours, double theirs, const char* unit, const char* goal) {
    if (ours < 0) {
      std::printf("%s: FAILED to measure the mux server\n", what);
      return false;
    }
    if (!have_tmux) {
      std::printf("%s: ours %.3f %s | tmux: skipped, tmux is not installed\n", what, ours, unit);
      return true;
    }
    std::printf("%s: ours %.3f %s | tmux %.3f %s | ratio %.2fx (goal <= %s)\n", what, ours, unit, theirs, unit,
                theirs > 0 ? ours / theirs : 0.0, goal);
    return true;
  };
  bool ok = true;
  // The seq and memory figures are each taken in turns, tmux, ours, then the
  // floor, so a change in the machine's load falls on all three alike; each line
  // gives the medians, and a line beside it every run.
  const auto seq = in_turn(have_tmux ? seq_tmux : nullptr, seq_ours, seq_floor);
  ok = line("seq 1 2000000 until its last line is in a frame, one headless client", seq.ours, seq.theirs, "s", "1x") &&
       ok;
  if (seq.floor < 0) {
    std::printf("seq floor: FAILED to measure a bare pty reader\n");
  } else if (seq.ours >= 0) {
    std::printf("seq floor, the same lines into a pty a bare reader drains: %.3f s | server %.2fx the floor",
                seq.floor, seq.floor > 0 ? seq.ours / seq.floor : 0.0);
    if (seq.theirs > 0) std::printf(" | floor %.2fx tmux", seq.floor / seq.theirs);
    std::printf("\n");
  }
  seq.print("seq", "s");
  const double flood = flood_ours(), flood_theirs = have_tmux ? flood_tmux() : 0;
  ok = line("yes flooding one pane for 5 s, one client reading: server CPU", flood, flood_theirs, "s", "1x") && ok;
  if (const double floor = flood_floor(); floor < 0) {
    std::printf("yes flood floor: FAILED to measure a bare pty reader\n");
  } else if (flood >= 0) {
    std::printf("yes flood floor, a bare reader of the pane's pty for 5 s: %.3f s CPU | server %.2fx the floor", floor,
                floor > 0 ? flood / floor : 0.0);
    if (flood_theirs > 0) std::printf(" | floor %.2fx tmux", floor / flood_theirs);
    std::printf("\n");
  }
  const auto rss = in_turn(have_tmux ? rss_tmux : nullptr, rss_ours, rss_floor);
  ok = line("server RSS per idle shell pane (50 panes less 1)", rss.ours, rss.theirs, "KiB", "1.5x") && ok;
  if (rss.floor < 0) {
    std::printf("idle pane floor: FAILED to measure parked reader threads\n");
  } else if (rss.ours >= 0) {
    std::printf("idle pane floor, a thread parked on each pane's pty (50 less 1): %.3f KiB | server %.2fx the floor",
                rss.floor, rss.floor > 0 ? rss.ours / rss.floor : 0.0);
    if (rss.theirs > 0) std::printf(" | floor %.2fx tmux", rss.floor / rss.theirs);
    std::printf("\n");
  }
  rss.print("idle pane memory", "KiB");
  return ok ? 0 : 1;
}
