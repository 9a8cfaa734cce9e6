// Scripts' one-shot control requests to a real mux server, each a thousand
// round trips (connect, one Control, its one answer, close) through a small
// in-process client, beside tmux 3.3a doing the same work through one `tmux -C`
// control client in the same run (skipped with a line when tmux is absent; goal
// at most 1x each): PaneLs of 20 panes beside list-panes, PaneRead of a 200x50
// screen beside capture-pane -p, PaneSend of 20 bytes beside send-keys -l, each
// with its floors: the bare road's hand-offs; the same with the agents registry
// read in full for each request (the tables read and parsed); the same with the
// guard reading as the verbs take it (the store's version checked, the last
// read's rows reused while it stands); and the road such a request takes when
// the last read answers its reading at once (no trip through the pool). Then
// a PaneWait with a pattern on a pane flooding output: the server's CPU time for
// the flood beside the same flood with no wait (goal at most 1.1x).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/agents/agents.h"
#include "mux/rows/registry_rows.h"
#include "mux/session/testing/bench_scratch.h"
#include "mux/session/testing/wire_client.h"
#include "mux/wire/messages.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using jiv::mux_session::testing::WireClient;

namespace {

constexpr int kRounds = 1000;
constexpr int kPanes = 20;
std::string g_scratch, g_jiv, g_mux;

// The one program every pane runs; what it does follows from the directory it starts in.
std::string pane_program() {
  const std::string path = g_scratch + "/pane.sh";
  std::ofstream(path) << "#!/bin/sh\n"
                         "case \"$(basename \"$PWD\")\" in\n"
                         "  screen) i=0; while [ $i -lt 50 ]; do i=$((i+1)); printf '%0200d' $i; "
                         "[ $i -lt 50 ] && printf '\\n'; done; exec sleep 600 ;;\n"
                         "  typing) exec cat >/dev/null ;;\n"
                         "  flood) while read x < \"$PWD/go\"; do seq 1 2000000; done; exec sleep 600 ;;\n"
                         "  *) exec sleep 600 ;;\n"
                         "esac\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Server {
  pid_t pid = -1;
  std::string sock;
  explicit Server(const std::string& name) : sock(g_mux + "/" + name + ".sock") {
    pid = jiv::bench::spawn_child({g_jiv, "mux", "server", "--server", name});
  }
  /// Something else already listening on `socket`.
  struct Listening {
    std::string socket;
  };
  explicit Server(Listening l) : sock(std::move(l.socket)) {}
  ~Server() { jiv::bench::end_child(pid, SIGTERM); }
};

std::optional<jiv::proto::ServerMsg> decoded(const std::string& body) {
  auto m = jiv::proto::decode_message<jiv::proto::ServerMsg>(std::string_view(body));
  if (!m) return std::nullopt;
  return *m;
}

// A pane started by attaching from `dir` (a workspace of its own), left running
// when the client detaches; its id.
std::optional<uint64_t> pane_from(const Server& s, const std::string& dir, uint16_t rows, uint16_t cols) {
  fs::create_directories(dir);
  auto c = WireClient::connect(s.sock, 10s);
  if (!c || !c->send_body(jiv::mux_session::testing::attach_body(109, "bench", rows, cols, dir))) return std::nullopt;
  for (;;) {
    auto b = c->read_body(30s);
    if (!b || !*b) return std::nullopt;
    if ((*b)->rfind("{\"Layout\"", 0) != 0) continue;
    auto m = decoded(**b);
    if (!m) return std::nullopt;
    const uint64_t pane = std::get<uint64_t>(m->get("focus")->data);
    (void)c->send_body("\"Detach\"");
    return pane;
  }
}

// One one-shot request: its answer's body, or empty.
std::string round_trip(const Server& s, const std::string& body) {
  auto c = WireClient::connect(s.sock, 10s);
  if (!c || !c->send_body(body)) return {};
  auto r = c->read_body(30s);
  return r && *r ? **r : std::string();
}

std::string control(const std::string& verb) { return jiv::mux_session::testing::control_body(109, "bench", verb); }

// A thousand round trips, each timed; empty when one is not answered by `want`.
std::vector<double> ours(const Server& s, const std::string& body, const std::string& want) {
  std::vector<double> us;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    const std::string reply = round_trip(s, body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply.rfind(want, 0) != 0) {
      std::fprintf(stderr, "unexpected answer: %.200s\n", reply.c_str());
      return {};
    }
  }
  return us;
}

// One `tmux -C` control client: commands in, the lines of their answers out.
class TmuxControl {
 public:
  explicit TmuxControl(const std::string& sock) : sock_(sock) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = jiv::bench::spawn_child({"tmux", "-S", sock, "-C", "attach", "-t", "s"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~TmuxControl() {
    ::close(to_);
    ::close(from_);
    jiv::bench::end_child(pid_, SIGTERM);
  }
  // The output of one command (the lines between its %begin and %end).
  std::optional<std::string> ask(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    return answer();
  }
  // Past the answers of the attach itself: true once a marker comes back.
  bool ready() {
    const std::string line = "display-message -p ready\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    for (int i = 0; i < 10; ++i) {
      auto a = answer();
      if (!a) return false;
      if (*a == "ready\n") return true;
    }
    return false;
  }
  std::optional<std::string> answer() {
    std::string out;
    bool inside = false;
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!inside) {
          inside = l.rfind("%begin", 0) == 0;
          continue;
        }
        if (l.rfind("%end", 0) == 0) return out;
        if (l.rfind("%error", 0) == 0) return std::nullopt;
        out += l + "\n";
      }
      char buf[65536];
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  std::vector<double> timed(const std::string& cmd, const std::function<bool(const std::string&)>& good) {
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      auto r = ask(cmd);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!r || !good(*r)) return {};
    }
    return us;
  }

 private:
  std::string sock_, pending_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A queue of connections between two threads, as the server's pool and inbox are.
class Handoff {
 public:
  void put(int fd) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(fd);
    }
    cv_.notify_one();
  }
  int take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    const int fd = q_.front();
    q_.pop_front();
    return fd;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
};

// The least a one-shot request costs on the server's road, with nothing built:
// the accept and the first frame read, the hand-off to a blocking thread (where
// `on_pool` stands for the registry read) and from there to the Core's thread,
// which writes the answer (`reply`'s bytes); the connection is closed after, off
// the asker's way. Without the pool, `on_pool` runs on the accepting thread and
// the request goes to the Core's thread from there.
class Floor {
 public:
  Floor(std::string path, std::string reply, std::function<void()> on_pool, bool pool = true)
      : path_(std::move(path)), reply_(std::move(reply)), on_pool_(std::move(on_pool)), pool_hop_(pool) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) return;
    const auto n = static_cast<uint32_t>(reply_.size());
    framed_ = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + reply_;
    threads_.emplace_back([this] {
      for (int fd; (fd = pool_.take()) >= 0;) {
        if (on_pool_) on_pool_();
        core_.put(fd);
      }
      core_.put(-1);
    });
    threads_.emplace_back([this] {
      for (int fd; (fd = core_.take()) >= 0;) {
        (void)!::write(fd, framed_.data(), framed_.size());
        done_.put(fd);
      }
      done_.put(-1);
    });
    threads_.emplace_back([this] {
      for (int fd; (fd = done_.take()) >= 0;) ::close(fd);
    });
    threads_.emplace_back([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        char h[4];
        if (!exact(fd, h, 4)) {
          ::close(fd);
          continue;
        }
        std::string body((uint32_t(uint8_t(h[0])) << 24) | (uint32_t(uint8_t(h[1])) << 16) |
                             (uint32_t(uint8_t(h[2])) << 8) | uint8_t(h[3]),
                         '\0');
        (void)exact(fd, body.data(), body.size());
        if (pool_hop_) {
          pool_.put(fd);
          continue;
        }
        if (on_pool_) on_pool_();
        core_.put(fd);
      }
    });
  }
  ~Floor() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    pool_.put(-1);
    for (auto& t : threads_) t.join();
    ::unlink(path_.c_str());
  }
  const std::string& sock() const { return path_; }

 private:
  static bool exact(int fd, char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::string path_, reply_, framed_;
  std::function<void()> on_pool_;
  bool pool_hop_ = true;
  int listener_ = -1;
  Handoff pool_, core_, done_;
  std::vector<std::thread> threads_;
};

struct Pair {
  std::vector<double> ours, tmux, floor, full_read_floor, read_floor, held_floor;
};

void print(const std::string& label, const Pair& p, bool have_tmux) {
  if (p.ours.empty()) {
    std::printf("%s: FAILED to measure\n", label.c_str());
    return;
  }
  const auto o = jiv::bench::summarize(p.ours);
  if (!have_tmux) {
    std::printf("%s: ours p50 %.1f us p99 %.1f us | tmux: skipped, tmux is not installed\n", label.c_str(), o.p50,
                o.p99);
  } else if (p.tmux.empty()) {
    std::printf("%s: ours p50 %.1f us p99 %.1f us | tmux: FAILED to measure\n", label.c_str(), o.p50, o.p99);
  } else {
    const auto t = jiv::bench::summarize(p.tmux);
    std::printf("%s (%d round trips): ours p50 %.1f us p99 %.1f us | tmux p50 %.1f us p99 %.1f us | ratio p50 %.2fx "
                "mean %.2fx (goal <= 1x)\n",
                label.c_str(), kRounds, o.p50, o.p99, t.p50, t.p99, t.p50 > 0 ? o.p50 / t.p50 : 0.0,
                t.mean > 0 ? o.mean / t.mean : 0.0);
  }
  const std::optional<jiv::bench::Stats> t =
      p.tmux.empty() ? std::nullopt : std::optional<jiv::bench::Stats>(jiv::bench::summarize(p.tmux));
  auto floor_line = [&](const char* what, const std::vector<double>& floor) {
    if (floor.empty()) return;
    const auto f = jiv::bench::summarize(floor);
    std::printf("  %s: p50 %.1f us | ours %.2fx the floor", what, f.p50, f.p50 > 0 ? o.p50 / f.p50 : 0.0);
    if (t) std::printf(" | floor %.2fx tmux", t->p50 > 0 ? f.p50 / t->p50 : 0.0);
    std::printf("\n");
  };
  floor_line("its floor, a one-shot connection with the road's two hand-offs (blocking pool, Core) and the same "
             "answer, nothing built",
             p.floor);
  floor_line("the same floor with the agents registry read in full on the pool for each request (the tables read "
             "and parsed)",
             p.full_read_floor);
  floor_line("the same floor with the guard reading on the pool as the verbs take it (the store's version checked, "
             "the last read's rows reused while it stands)",
             p.read_floor);
  floor_line("the road of a request whose reading the last read answers at once: one hand-off (Core), the held "
             "reading checked on the connection's thread",
             p.held_floor);
}

// The process's CPU time (user and system) so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The server's CPU time for one flood: from the trigger until its CPU time stops growing.
double flood_seconds(const Server& s, const std::string& dir) {
  const long before = cpu_ticks(s.pid);
  {
    std::ofstream go(dir + "/go");
    go << "go\n";
  }
  long last = before;
  int still = 0;
  const auto limit = Clock::now() + 120s;
  while (still < 10 && Clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
    const long now = cpu_ticks(s.pid);
    still = now == last && now > before ? still + 1 : 0;
    last = now;
  }
  return static_cast<double>(last - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  const auto scratch = jiv::mux_bench::prepare("mux_control_bench");
  g_jiv = scratch.jiv;
  g_scratch = scratch.root;
  g_mux = scratch.mux;
  const std::string program = pane_program();
  setenv("SHELL", program.c_str(), 1);
  const bool have_tmux = jiv::bench::run_child({"tmux", "-V"}) == 0;
  bool ok = true;

  // Ours: twenty panes, one showing a 200x50 screen and one typed into.
  Server s("c1");
  std::optional<uint64_t> screen, typing;
  size_t panes = 0;
  for (int i = 0; i < kPanes; ++i) {
    const std::string dir = g_scratch + "/" + (i == 0 ? "screen" : i == 1 ? "typing" : "idle" + std::to_string(i));
    // The pane's box takes a row above and below and a column each side.
    auto pane = i == 0 ? pane_from(s, dir, 52, 202) : pane_from(s, dir, 24, 80);
    if (!pane) break;
    ++panes;
    if (i == 0) screen = pane;
    if (i == 1) typing = pane;
  }
  std::this_thread::sleep_for(500ms);  // the screen's program has written it
  const std::string read_body = control("{\"PaneRead\":{\"pane\":" + std::to_string(screen.value_or(0)) + "}}");
  std::string bytes;
  for (char c : std::string("echo twenty bytes ok")) bytes += (bytes.empty() ? "" : ",") + std::to_string(int(c));
  const std::string send_body =
      control("{\"PaneSend\":{\"pane\":" + std::to_string(typing.value_or(0)) + ",\"bytes\":[" + bytes + "]}}");
  if (panes == kPanes) {
    auto shown = decoded(round_trip(s, read_body));
    if (shown && shown->variant == jiv::proto::ServerVariant::PaneText) {
      const std::string text = std::get<std::string>(shown->get("text")->data);
      size_t rows = 0, widest = 0;
      std::istringstream lines(text);
      for (std::string l; std::getline(lines, l); ++rows) widest = std::max(widest, l.size());
      std::printf("screen read: %zu rows, the widest %zu columns\n", rows, widest);
    }
  }

  // tmux: the same twenty panes (windows of one session), the same screen and typing.
  std::optional<TmuxControl> tmux;
  const std::string tsock = g_scratch + "/tmux.sock";
  if (have_tmux) {
    fs::create_directories(g_scratch + "/t/screen");
    fs::create_directories(g_scratch + "/t/typing");
    jiv::bench::run_child({"tmux", "-S", tsock, "-f", "/dev/null", "new-session", "-d", "-s", "s", "-x", "200", "-y", "50", "-c",
         g_scratch + "/t/screen", program});
    jiv::bench::run_child({"tmux", "-S", tsock, "new-window", "-d", "-t", "s:", "-c", g_scratch + "/t/typing", program});
    for (int i = 2; i < kPanes; ++i) jiv::bench::run_child({"tmux", "-S", tsock, "new-window", "-d", "-t", "s:", "-c", g_scratch, program});
    std::this_thread::sleep_for(500ms);
    tmux.emplace(tsock);
    if (!tmux->ready()) tmux.reset();
  }
  auto tmux_lines = [](size_t n) {
    return [n](const std::string& out) { return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) == n; };
  };

  Pair ls, read, send;
  if (panes == kPanes) {
    // Taken in turn, a round of each, so a change in the machine's load falls on both alike.
    const std::string ls_body = control("\"PaneLs\"");
    // The registry read every one of these verbs carries, of the store the server
    // reads: in full, as the guard takes it, and as held.
    const std::function<void()> full_read = [] {
      if (auto text = jiv::agents_view::registry_text())
        (void)jiv::agents_view::derive_rows_counted(*text, jiv::mux_agents::now_secs());
    };
    const std::function<void()> registry_read = [] {
      (void)jiv::mux_agents::read_guard_agents(jiv::mux_agents::now_secs());
    };
    const std::function<void()> held_read = [] {
      if (auto held = jiv::mux_agents::held_guard_rows(jiv::mux_agents::now_secs()))
        (void)jiv::mux_agents::plain_guard_agents(std::move(*held));
    };
    auto floor_of = [&](const std::string& body, const std::function<void()>& on_pool, bool pool = true) {
      const std::string answer = round_trip(s, body);
      Floor f(g_scratch + "/floor.sock", answer, on_pool, pool);
      Server bare{Server::Listening{f.sock()}};
      return ours(bare, body, answer.substr(0, answer.find(':')));
    };
    auto floors_of = [&](Pair& p, const std::string& body) {
      p.floor = floor_of(body, nullptr);
      p.full_read_floor = floor_of(body, full_read);
      p.read_floor = floor_of(body, registry_read);
      p.held_floor = floor_of(body, held_read, false);
    };
    if (tmux) ls.tmux = tmux->timed("list-panes -s -t s", tmux_lines(kPanes));
    ls.ours = ours(s, ls_body, "{\"PaneList\"");
    floors_of(ls, ls_body);
    if (tmux) read.tmux = tmux->timed("capture-pane -p -t s:0", tmux_lines(50));
    read.ours = ours(s, read_body, "{\"PaneText\"");
    floors_of(read, read_body);
    if (tmux) send.tmux = tmux->timed("send-keys -l -t s:1 'echo twenty bytes ok'", tmux_lines(0));
    send.ours = ours(s, send_body, "\"Ok\"");
    floors_of(send, send_body);
  }
  print("PaneLs of 20 panes | tmux list-panes", ls, have_tmux);
  print("PaneRead of a 200x50 screen | tmux capture-pane -p", read, have_tmux);
  print("PaneSend of 20 bytes | tmux send-keys -l", send, have_tmux);
  ok = ok && !ls.ours.empty() && !read.ours.empty() && !send.ours.empty();
  tmux.reset();
  if (have_tmux) jiv::bench::run_child({"tmux", "-S", tsock, "kill-server"});

  // The flood: the server's CPU time for the same output, without and with a wait
  // whose pattern never matches, in turn.
  Server f("c2");
  const std::string dir = g_scratch + "/flood";
  fs::create_directories(dir);
  ::mkfifo((dir + "/go").c_str(), 0600);
  auto flood = pane_from(f, dir, 50, 200);
  std::vector<double> plain, waited;
  if (flood) {
    std::this_thread::sleep_for(300ms);
    const std::string wait_body = control("{\"PaneWait\":{\"pane\":" + std::to_string(*flood) +
                                          ",\"pattern\":\"never (seen|shown) [0-9]+x\",\"timeout_ms\":600000}}");
    for (int round = 0; round < 3; ++round) {
      plain.push_back(flood_seconds(f, dir));
      auto waiter = WireClient::connect(f.sock, 10s);
      if (!waiter || !waiter->send_body(wait_body)) break;
      std::this_thread::sleep_for(100ms);
      waited.push_back(flood_seconds(f, dir));
      auto early = waiter->read_body(0ms);
      if (!early || *early) {
        std::fprintf(stderr, "the wait ended before the flood did\n");
        waited.clear();
        break;
      }
      waiter.reset();
      std::this_thread::sleep_for(300ms);  // the wait has seen its requester leave
    }
  }
  if (plain.empty() || waited.size() != plain.size()) {
    std::printf("PaneWait with a pattern on a flooding pane: FAILED to measure\n");
    ok = false;
  } else {
    std::sort(plain.begin(), plain.end());
    std::sort(waited.begin(), waited.end());
    const double p = plain[plain.size() / 2], w = waited[waited.size() / 2];
    std::printf("PaneWait with a pattern on a pane flooding 2000000 lines: server CPU %.2f s (%.2f-%.2f) | the same "
                "flood without the wait %.2f s (%.2f-%.2f) | ratio %.2fx (goal <= 1.1x)\n",
                w, waited.front(), waited.back(), p, plain.front(), plain.back(), p > 0 ? w / p : 0.0);
  }
  return ok ? 0 : 1;
}
