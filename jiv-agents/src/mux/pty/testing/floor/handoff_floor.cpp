#include "mux/pty/testing/floor/handoff_floor.h"
#include "os/census/census.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace jiv::mux_pty::testing::handoff_floor {
namespace {

constexpr std::string_view kServerRole = "--handoff-floor-server";
constexpr std::string_view kClientRole = "--handoff-floor-client";
constexpr std::string_view kRedrawClientRole = "--handoff-floor-client-redrawing";
// The wire's own cap: a longer length means the stream is not ours.
constexpr uint32_t kFrameCap = 32u << 20;

// A sleeper on a 32-bit word: the kernel's futex, with no spinning before it.
// (A condition variable's waiter takes its mutex back marked contended, so every
// hand-off through one pays a further wake on that mutex.)
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Two bounded lanes that one thread drains, waiting for either on one word; lane
// 0 is taken first when both hold bytes, as the loops' selects take their first
// arm. Each lane has one producer, which waits for room, so nothing is dropped
// (not even at the pane, whose input the server drops when it is full: a paste
// that lost bytes would never reach its end).
// A side wakes the other only when it sleeps: a hand-off costs one wake and one
// wait, and none while the other side is still busy.
class Inbox {
 public:
  struct Item {
    int lane = 0;
    bool ended = false;
    std::string bytes;
  };

  Inbox(std::size_t cap0, std::size_t cap1) : caps_{cap0, cap1} {}

  void put(int lane, std::string bytes) { push(lane, Item{lane, false, std::move(bytes)}); }
  void end(int lane) { push(lane, Item{lane, true, {}}); }

  Item take() {
    for (;;) {
      std::unique_lock lock(mu_);
      taker_asleep_ = false;
      if (!lanes_[0].empty() || !lanes_[1].empty()) {
        const int at = lanes_[0].empty() ? 1 : 0;
        const bool was_full = lanes_[at].size() >= caps_[at];
        Item item = std::move(lanes_[at].front());
        lanes_[at].pop_front();
        const bool wake = was_full && putters_asleep_ > 0;
        if (wake) room_.fetch_add(1);
        lock.unlock();
        if (wake) futex_wake(room_);
        return item;
      }
      const uint32_t seen = ready_.load();
      taker_asleep_ = true;
      lock.unlock();
      futex_wait(ready_, seen);
    }
  }

 private:
  void push(int lane, Item item) {
    std::unique_lock lock(mu_);
    while (lanes_[lane].size() >= caps_[lane]) {
      const uint32_t seen = room_.load();
      ++putters_asleep_;
      lock.unlock();
      futex_wait(room_, seen);
      lock.lock();
      --putters_asleep_;
    }
    lanes_[lane].push_back(std::move(item));
    const bool wake = taker_asleep_;
    if (wake) {
      taker_asleep_ = false;
      ready_.fetch_add(1);
    }
    lock.unlock();
    if (wake) futex_wake(ready_);
  }

  std::mutex mu_;
  std::atomic<uint32_t> ready_{0}, room_{0};  // bumped under mu_ before a wake
  bool taker_asleep_ = false;
  int putters_asleep_ = 0;
  std::array<std::size_t, 2> caps_;
  std::array<std::deque<Item>, 2> lanes_;
};

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One frame: a 4-byte big-endian length, then the body, in one system call when the socket takes it whole.
bool write_frame(int fd, std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  iovec v[2] = {{head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
  std::size_t left = sizeof head + body.size();
  int first = 0;
  while (left > 0) {
    const ssize_t w = ::writev(fd, v + first, 2 - first);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    left -= static_cast<std::size_t>(w);
    for (auto got = static_cast<std::size_t>(w); got > 0 && first < 2;) {
      const std::size_t take = std::min(got, v[first].iov_len);
      v[first].iov_base = static_cast<char*>(v[first].iov_base) + take;
      v[first].iov_len -= take;
      got -= take;
      if (v[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// Frames off a stream one at a time; a read takes whatever has arrived, so a
// frame that came whole costs one read.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame's body; false at the end of the stream or on a fault.
  bool next(std::string& body) {
    for (;;) {
      const std::size_t have = buf_.size() - at_;
      if (have >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + at_);
        const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
        if (n > kFrameCap) return false;
        if (have >= 4 + std::size_t{n}) {
          body.assign(buf_.data() + at_ + 4, n);
          at_ += 4 + n;
          return true;
        }
      }
      if (at_ > 0) {
        buf_.erase(0, at_);
        at_ = 0;
      }
      char chunk[65536];
      const ssize_t r = ::read(fd_, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t at_ = 0;
};

std::string self_path() {
  std::error_code ec;
  auto exe = census::own_executable(ec);
  return ec ? std::string("/proc/self/exe") : exe.string();
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// One attach: the connection's reader and writer, the core (this thread), and
// the pane's writer and reader around a program on its own pseudo-terminal. The
// process ends with the attach: the detached threads may still sit in their reads
// and hold the queues, so nothing here is unwound.
// A thread that reads `fd` in reads of at most `chunk` bytes, each handed to
// `lane` of `box` as it is, until the descriptor ends.
void start_reader(const char* name, int fd, std::size_t chunk, Inbox& box, int lane) {
  std::thread([name, fd, chunk, &box, lane] {
    name_thread(name);
    std::vector<char> buf(chunk);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      box.put(lane, std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    box.end(lane);
  }).detach();
}

[[noreturn]] void serve(int conn, const std::string& path, const std::vector<std::string>& pane) {
  winsize ws{24, 80, 0, 0};
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  if (child < 0) ::_exit(1);
  if (child == 0) {
    std::vector<char*> args;
    for (const auto& a : pane) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Lane 0: client messages; lane 1: pane output. Each holds 256, as the core's channels do.
  Inbox core(256, 256), to_pane(256, 0), to_client(256, 0);

  std::thread([&] {
    name_thread("floor-conn-read");
    FrameReader frames(conn);
    std::string body;
    while (frames.next(body)) core.put(0, std::move(body));
    core.end(0);
  }).detach();
  std::thread([&] {
    name_thread("floor-conn-writ");
    for (;;) {
      auto item = to_client.take();
      if (item.ended || !write_frame(conn, item.bytes)) return;
    }
  }).detach();
  std::thread([&] {
    name_thread("floor-pty-write");
    for (;;) {
      auto item = to_pane.take();
      if (item.ended || !write_all(master, item.bytes.data(), item.bytes.size())) return;
    }
  }).detach();
  start_reader("floor-pty-read", master, 8192, core, 1);

  for (;;) {
    auto item = core.take();
    if (item.ended) break;
    if (item.lane == 0)
      to_pane.put(0, std::move(item.bytes));
    else
      to_client.put(0, std::move(item.bytes));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
  ::_exit(0);
}

int run_server(const std::string& path, const std::vector<std::string>& pane) {
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr;
  if (!fill_address(path, addr)) return 2;
  const int lsn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (lsn < 0 || ::bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lsn, 4) != 0) return 2;
  // The starter waits for this line: past it, a connect finds the server listening.
  if (!write_all(1, "listening\n", 10)) return 2;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 1);
  const int conn = ::accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return 2;
  serve(conn, path, pane);
}

int run_client(const std::string& path, bool redraw) {
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr;
  if (!fill_address(path, addr)) return 2;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "floor client: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  termios saved{};
  const bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  // Lane 0: server messages (16, taken first); lane 1: terminal input (64).
  Inbox loop(16, 64);
  std::thread([&] {
    name_thread("floor-srv-read");
    FrameReader frames(sock);
    std::string body;
    while (frames.next(body)) loop.put(0, std::move(body));
    loop.end(0);
  }).detach();
  start_reader("floor-stdin", 0, 4096, loop, 1);

  for (;;) {
    auto item = loop.take();
    if (item.ended) break;
    const bool ok = item.lane == 0 ? write_all(1, item.bytes.data(), item.bytes.size()) : write_frame(sock, item.bytes);
    if (!ok) break;
    // What the redraw after a chunk writes when the chunk changed nothing on the
    // screen: the cursor hidden, put back where it was, shown. The floor does not
    // track the cursor, so it saves and restores it in place of the move.
    static constexpr std::string_view kUnchanged = "\x1b[?25l\x1b" "7\x1b" "8\x1b[?25h";
    if (redraw && item.lane == 1 && !write_all(1, kUnchanged.data(), kUnchanged.size())) break;
  }
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  // As the server does: the threads still hold the queue, so leave without unwinding.
  ::_exit(0);
}

}  // namespace

std::optional<int> main_if_role(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view role = argv[1];
  if (role == kServerRole && argc >= 4) return run_server(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (role == kClientRole && argc == 3) return run_client(argv[2], false);
  if (role == kRedrawClientRole && argc == 3) return run_client(argv[2], true);
  return std::nullopt;
}

pid_t start_server(const std::string& socket, const std::vector<std::string>& pane) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> argv{self_path(), std::string(kServerRole), socket};
  argv.insert(argv.end(), pane.begin(), pane.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said;
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (pid > 0 && said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1)
    said += c;
  ::close(fds[0]);
  if (pid > 0 && said != "listening\n") {
    stop_server(pid);
    return -1;
  }
  return pid;
}

void stop_server(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> client_argv(const std::string& socket, bool redraw) {
  return {self_path(), std::string(redraw ? kRedrawClientRole : kClientRole), socket};
}

}  // namespace jiv::mux_pty::testing::handoff_floor
