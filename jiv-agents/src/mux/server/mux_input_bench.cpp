// Keys and the wheel through a real mux server. Key echo: one byte of `Input` to
// a pane running `cat` until the frame that shows it reaches the client, p50 and
// p99 over 1000 keys, beside tmux on the same work in the same run (send-keys
// until capture-pane shows the key, both from inside one control client; skipped
// with a line when tmux is absent; goal p50 at most 1x). Wheel: 100 wheel-ups
// over a 30-row pane holding a long history, how far its view scrolled and how
// many frames the client got (goal at most one screen and one frame). Beside the
// key echo, its floor: one byte handed through the threads the server's road
// has (the connection's reader, the Core, the pane's writer, the terminal's
// echo, the pane's reader, the Core, the client's writer) with nothing built.
// And what the echo's frame alone costs, in one thread with its caches warm:
// its render after a one-cell change and its message text (written whole, and
// from the rows the client's writer kept), beside ours, and this client's own
// count of the key's cells in it, which ours includes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pty.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/grid/pane.h"
#include "mux/server/outbox.h"
#include "mux/session/testing/bench_scratch.h"
#include "mux/wire/messages.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kKeys = 1000;
std::atomic<bool> g_reader_stop{false};
std::string g_scratch, g_jiv, g_mux;
std::string g_echo_frame;  // the last frame the key echo waited for

std::string script(const std::string& name, const std::string& body) {
  const std::string path = g_scratch + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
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
  bool send(const std::string& body) {
    std::string f(4, '\0');
    const auto n = static_cast<uint32_t>(body.size());
    f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
    f += body;
    return ::write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }
  bool send_raw(const std::string& frames) {
    return ::write(fd_, frames.data(), frames.size()) == static_cast<ssize_t>(frames.size());
  }
  bool attach(uint16_t rows, uint16_t cols, const std::string& cwd) {
    return send("{\"Attach\":{\"proto\":109,\"build\":\"bench\",\"rows\":" + std::to_string(rows) +
                ",\"cols\":" + std::to_string(cols) + ",\"cwd\":\"" + cwd + "\"}}");
  }
  // The next message body; empty once the connection ends or nothing came within `wait`.
  std::string next(std::chrono::milliseconds wait = 30s) {
    std::string body;
    return next_into(body, wait) ? body : std::string();
  }
  // The next message body into `body`, whose room is kept from one message to the
  // next, as a client reading screen after screen does; false as `next` is empty.
  bool next_into(std::string& body, std::chrono::milliseconds wait = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char h[4];
    if (!exact(h, 4)) return false;
    const uint32_t n = (uint32_t(uint8_t(h[0])) << 24) | (uint32_t(uint8_t(h[1])) << 16) |
                       (uint32_t(uint8_t(h[2])) << 8) | uint8_t(h[3]);
    body.resize(n);
    return n > 0 && exact(body.data(), n);
  }
  // The focused pane of the first layout.
  std::optional<uint64_t> layout_focus() {
    for (;;) {
      std::string b = next();
      if (b.empty()) return std::nullopt;
      if (b.rfind("{\"Layout\"", 0) != 0) continue;
      auto m = jiv::proto::decode_message<jiv::proto::ServerMsg>(std::string_view(b));
      if (!m) return std::nullopt;
      return std::get<uint64_t>(m->get("focus")->data);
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
    const std::string name = "k" + std::to_string(++n);
    sock = g_mux + "/" + name + ".sock";
    setenv("SHELL", shell.c_str(), 1);
    pid = jiv::bench::spawn_child({g_jiv, "mux", "server", "--server", name});
  }
  ~Server() { jiv::bench::end_child(pid, SIGTERM); }
};

std::optional<jiv::proto::Frame> frame_of(const std::string& body) {
  if (body.rfind("{\"Frame\"", 0) != 0) return std::nullopt;
  auto m = jiv::proto::decode_message<jiv::proto::ServerMsg>(std::string_view(body));
  if (!m) return std::nullopt;
  return std::get<jiv::proto::Frame>(m->get("frame")->data);
}

size_t count_x(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), 'x')); }

// The cells holding an "x" in a frame's text as it came, without decoding it: the
// figure is the server's, not the client's JSON reader's. Every x of the text is
// looked at, and counted when it is a cell's character (an x elsewhere, as in a
// colour's name, has no character key before it).
size_t cells_of_x(const std::string& body) {
  static constexpr char key[] = "{\"c\":\"";
  constexpr size_t k = sizeof key - 1;
  size_t n = 0;
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, 'x', static_cast<size_t>(end - p))));
       ++p)
    if (p - begin >= static_cast<std::ptrdiff_t>(k) && end - p >= 2 && p[1] == '"' && std::memcmp(p - k, key, k) == 0)
      ++n;
  return n;
}

// Ours: each key is written when the frame holding the one before it has come.
std::vector<double> echo_ours() {
  Server s(script("echo-ours", "exec cat"));
  const std::string cwd = g_scratch + "/echo";
  fs::create_directories(cwd);
  Client c(s.sock);
  if (!c.attach(24, 80, cwd) || !c.layout_focus()) return {};
  std::this_thread::sleep_for(300ms);  // cat is reading before the first key
  while (!c.next(100ms).empty()) {}
  std::vector<double> ms;
  std::string b;
  for (int i = 1; i <= kKeys; ++i) {
    const auto start = Clock::now();
    if (!c.send("{\"Input\":[120]}")) return {};
    for (;;) {
      if (!c.next_into(b)) return {};
      if (b.rfind("{\"Frame\"", 0) == 0 && cells_of_x(b) >= static_cast<size_t>(i)) {
        if (i == kKeys) g_echo_frame = b;
        break;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

// tmux: one control client types the key and captures the pane until it shows it.
std::vector<double> echo_tmux() {
  const std::string sock = g_scratch + "/tmux-echo";
  setenv("SHELL", "/bin/sh", 1);
  jiv::bench::run_child({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "s", "-x", "80", "-y", "24", "cat"});
  int to_tmux[2], from_tmux[2];
  if (::pipe2(to_tmux, O_CLOEXEC) != 0 || ::pipe2(from_tmux, O_CLOEXEC) != 0) return {};
  const pid_t client = jiv::bench::spawn_child({"tmux", "-S", sock, "-C", "attach", "-t", "s"}, to_tmux[0], from_tmux[1]);
  ::close(to_tmux[0]);
  ::close(from_tmux[1]);
  std::string pending;
  // The output of the next command: the lines between its %begin and %end.
  auto reply = [&]() -> std::optional<std::string> {
    std::string out;
    bool inside = false;
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!inside) {
          if (line.rfind("%begin", 0) == 0) inside = true;
          continue;
        }
        if (line.rfind("%end", 0) == 0 || line.rfind("%error", 0) == 0) return out;
        out += line + "\n";
      }
      char buf[8192];
      pollfd p{from_tmux[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      const ssize_t n = ::read(from_tmux[0], buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  auto command = [&](const std::string& cmd) {
    const std::string line = cmd + "\n";
    return ::write(to_tmux[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  std::vector<double> ms;
  std::this_thread::sleep_for(300ms);
  if (command("display-message -p ready") && reply()) {
    for (int i = 1; i <= kKeys; ++i) {
      const auto start = Clock::now();
      if (!command("send-keys -t s x") || !reply()) break;
      bool seen = false;
      while (!seen) {
        if (!command("capture-pane -p -t s")) break;
        auto text = reply();
        if (!text) break;
        seen = count_x(*text) >= static_cast<size_t>(i);
      }
      if (!seen) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  ::close(to_tmux[1]);
  ::close(from_tmux[0]);
  jiv::bench::end_child(client, SIGTERM);
  jiv::bench::run_child({"tmux", "-S", sock, "kill-server"});
  return ms.size() == kKeys ? ms : std::vector<double>{};
}

// A queue between two threads, as the server's inboxes and pane queues are.
class Handoff {
 public:
  void put(char c) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(c);
    }
    cv_.notify_one();
  }
  std::optional<char> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    const char c = q_.front();
    q_.pop_front();
    return c;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> q_;
  bool closed_ = false;
};

// The least a key's echo costs on the server's road: no decoding, no emulator, no frame.
std::vector<double> echo_floor() {
  int sv[2];
  int master = -1, slave = -1;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  Handoff core, writer, out;  // the Core's inbox tags the byte's way by its sign
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the connection's reader
    char c;
    while (::read(sv[1], &c, 1) == 1) core.put(c);
    core.close();
  });
  threads.emplace_back([&] {  // the Core
    while (auto c = core.take()) {
      if (*c > 0)
        writer.put(*c);
      else
        out.put(static_cast<char>(-*c));
    }
    writer.close();
    out.close();
  });
  threads.emplace_back([&] {  // the pane's writer
    while (auto c = writer.take()) (void)!::write(master, &*c, 1);
  });
  threads.emplace_back([&] {  // the pane's reader
    char c;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (g_reader_stop) break;
        continue;
      }
      if (::read(master, &c, 1) != 1) break;
      core.put(static_cast<char>(-c));
    }
  });
  threads.emplace_back([&] {  // the client's writer
    while (auto c = out.take()) (void)!::write(sv[1], &*c, 1);
  });
  std::vector<double> ms;
  for (int i = 0; i < kKeys; ++i) {
    const char x = 'x';
    char back = 0;
    const auto start = Clock::now();
    if (::write(sv[0], &x, 1) != 1 || ::read(sv[0], &back, 1) != 1) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::shutdown(sv[0], SHUT_RDWR);
  ::shutdown(sv[1], SHUT_RDWR);
  g_reader_stop = true;
  for (auto& t : threads) t.join();
  for (int fd : {sv[0], sv[1], master, slave}) ::close(fd);
  return ms.size() == kKeys ? ms : std::vector<double>{};
}

struct FrameCost {
  std::vector<double> render, whole, kept, count;
  size_t bytes = 0;
};

// The echo's last screen rendered again after its last cell is typed over; its
// message written whole, and as the client's writer writes it from the text it
// kept of the screen before; and the client's count of its keys; each of `kKeys`
// times.
FrameCost frame_cost(const std::string& body) {
  FrameCost out;
  auto f = frame_of(body);
  if (!f) return out;
  out.bytes = body.size();
  jiv::vt::Pane pane(f->rows, f->cols);
  pane.feed(std::string(kKeys, 'x'));
  jiv::mux_server::FrameMessages writer;
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  for (int i = 0; i < kKeys; ++i) {
    const auto start = Clock::now();
    pane.feed("\bx");
    std::vector<uint64_t> versions;
    jiv::proto::Frame frame = pane.frame(versions);
    const auto rendered = Clock::now();
    jiv::proto::Frame copy = frame;
    const auto copied = Clock::now();
    const jiv::proto::ServerMsg msg{jiv::proto::ServerVariant::Frame, {uint64_t{1}, std::move(copy)}};
    auto text = jiv::proto::encode_msg(msg);
    const auto whole = Clock::now();
    const std::vector<std::string_view>* kept = writer.message(1, std::move(frame), versions);
    const auto written = Clock::now();
    if (!text || !kept) return {};
    std::string joined;
    for (std::string_view p : *kept) joined += p;
    if (joined != *text) return {};
    const auto checked = Clock::now();
    const size_t keys = cells_of_x(body);
    const auto counted = Clock::now();
    if (keys != static_cast<size_t>(kKeys)) return {};
    out.render.push_back(ms(start, rendered));
    out.whole.push_back(ms(copied, whole));
    out.kept.push_back(ms(whole, written));
    out.count.push_back(ms(checked, counted));
  }
  return out;
}

struct Wheel {
  int lines = -1, frames = -1, history = -1;
};

// 100 wheel-ups in one burst over a pane of 30 rows whose history is longer than that.
Wheel wheel_ours() {
  Server s(script("wheel-ours", "seq 1 500\nexec sleep 600"));
  const std::string cwd = g_scratch + "/wheel";
  fs::create_directories(cwd);
  Client c(s.sock);
  if (!c.attach(32, 100, cwd)) return {};  // the pane's box takes a row above and below
  auto pane = c.layout_focus();
  if (!pane) return {};
  for (;;) {  // until the last line is on screen
    std::string b = c.next();
    if (b.empty()) return {};
    auto f = frame_of(b);
    if (f && jiv::vt::frame_text(*f).find("500") != std::string::npos) break;
  }
  while (!c.next(300ms).empty()) {}
  std::string burst;
  const std::string event = "{\"Mouse\":{\"pane\":" + std::to_string(*pane) +
                            ",\"event\":{\"row\":10,\"col\":10,\"kind\":\"WheelUp\"}}}";
  for (int i = 0; i < 100; ++i) {
    const auto n = static_cast<uint32_t>(event.size());
    burst += char(n >> 24), burst += char(n >> 16), burst += char(n >> 8), burst += char(n);
    burst += event;
  }
  Wheel w;
  w.frames = 0;
  w.history = 500 - 30;
  // One write: the events reach the server as fast as a client can send them.
  c.send_raw(burst);
  for (;;) {
    std::string b = c.next(500ms);
    if (b.empty()) break;
    if (auto f = frame_of(b)) {
      ++w.frames;
      w.lines = f->scroll_offset;
    }
  }
  return w;
}

}  // namespace

int main() {
  const auto scratch = jiv::mux_bench::prepare("mux_input_bench");
  g_jiv = scratch.jiv;
  g_scratch = scratch.root;
  g_mux = scratch.mux;
  const bool have_tmux = jiv::bench::run_child({"tmux", "-V"}) == 0;
  bool ok = true;

  const auto theirs = have_tmux ? echo_tmux() : std::vector<double>{};
  const auto ours = echo_ours();
  const auto floor = echo_floor();
  if (ours.empty()) {
    std::printf("key echo, one byte of Input to a cat pane until its frame reaches the client: FAILED to measure\n");
    ok = false;
  } else {
    const auto o = jiv::bench::summarize(ours);
    if (!have_tmux) {
      std::printf("key echo (%d keys): ours p50 %.3f ms p99 %.3f ms | tmux: skipped, tmux is not installed\n", kKeys,
                  o.p50, o.p99);
    } else if (theirs.empty()) {
      std::printf("key echo (%d keys): ours p50 %.3f ms p99 %.3f ms | tmux: FAILED to measure\n", kKeys, o.p50, o.p99);
    } else {
      const auto t = jiv::bench::summarize(theirs);
      std::printf(
          "key echo (%d keys), Input until the frame holding it reaches the client | tmux send-keys until "
          "capture-pane shows it, one control client: ours p50 %.3f ms p99 %.3f ms | tmux p50 %.3f ms p99 %.3f ms | "
          "ratio p50 %.2fx p99 %.2fx (goal p50 <= 1x)\n",
          kKeys, o.p50, o.p99, t.p50, t.p99, t.p50 > 0 ? o.p50 / t.p50 : 0.0, t.p99 > 0 ? o.p99 / t.p99 : 0.0);
    }
  }

  if (floor.empty()) {
    std::printf("key echo floor: FAILED to measure\n");
  } else if (!ours.empty()) {
    const auto f = jiv::bench::summarize(floor), o = jiv::bench::summarize(ours);
    std::printf("key echo floor, one byte through the five threads of its road and a terminal's echo, nothing built: p50 "
                "%.3f ms p99 %.3f ms | ours %.2fx the floor at p50",
                f.p50, f.p99, f.p50 > 0 ? o.p50 / f.p50 : 0.0);
    if (!theirs.empty()) {
      const auto t = jiv::bench::summarize(theirs);
      std::printf(" | floor %.2fx tmux", t.p50 > 0 ? f.p50 / t.p50 : 0.0);
    }
    std::printf("\n");
  }

  if (const FrameCost fc = frame_cost(g_echo_frame); fc.render.empty()) {
    if (!ours.empty()) std::printf("key echo's frame: FAILED to measure\n");
  } else {
    const auto r = jiv::bench::summarize(fc.render), w = jiv::bench::summarize(fc.whole),
               k = jiv::bench::summarize(fc.kept), n = jiv::bench::summarize(fc.count),
               o = jiv::bench::summarize(ours);
    std::printf("key echo's frame (%zu bytes), warm in one thread: render p50 %.1f us, message text p50 %.1f us "
                "written whole, %.1f us from the writer's kept rows, this client's count of its keys p50 %.1f us | "
                "render, kept text and count %.2fx ours at p50\n",
                fc.bytes, r.p50 * 1000, w.p50 * 1000, k.p50 * 1000, n.p50 * 1000,
                o.p50 > 0 ? (r.p50 + k.p50 + n.p50) / o.p50 : 0.0);
  }

  const Wheel w = wheel_ours();
  if (w.frames < 0 || w.lines < 0) {
    std::printf("100 wheel-ups over a 30-row pane: FAILED to measure\n");
    ok = false;
  } else {
    std::printf("100 wheel-ups over a 30-row pane (history %d lines): scrolled %d lines in %d frames (goal <= 30 lines, "
                "<= 1 frame)\n",
                w.history, w.lines, w.frames);
  }
  return ok ? 0 : 1;
}
