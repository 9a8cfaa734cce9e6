#include "mux/pty/testing/floor/handoff_floor.h"
#include "os/census/census.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
// Past this much unsent on a socket a worker takes no more from its lanes, so
// their producers wait for room as they would behind a slow peer.
constexpr std::size_t kUnsentHigh = 1u << 20;

// A sleeper on a 32-bit word: the kernel's futex, with no spinning before it.
// (A condition variable's waiter takes its mutex back marked contended, so every
// hand-off through one pays a further wake on that mutex.)
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// A bounded lane from one dedicated thread to its taker, or from a worker to a
// dedicated thread. Its one producer waits for room, so nothing is dropped (not
// even at the pane, whose input the server drops when it is full: a paste that
// lost bytes would never reach its end). The taker is either a thread, which
// sleeps on the lane's own word, or a worker, which sleeps in its poll of the
// sockets and is woken through its event descriptor, as a runtime's worker is
// woken from outside. A side wakes the other only when it sleeps: a hand-off
// costs one wake and one wait, and none while the other side is still busy.
class Lane {
 public:
  struct Item {
    bool ended = false;
    std::string bytes;
  };

  // `wake_fd`: the worker's event descriptor, or -1 when a thread takes.
  Lane(std::size_t cap, int wake_fd = -1) : cap_(cap), wake_fd_(wake_fd) {}

  void put(std::string bytes) { push(Item{false, std::move(bytes)}); }
  void end() { push(Item{true, {}}); }

  // A thread's take: waits for an item.
  Item take() {
    for (;;) {
      Item item;
      if (try_take(item)) return item;
      std::unique_lock lock(mu_);
      if (!items_.empty()) continue;
      const uint32_t seen = ready_.load();
      taker_asleep_ = true;
      lock.unlock();
      futex_wait(ready_, seen);
    }
  }

  // A worker's take: the next item if there is one.
  bool try_take(Item& out) {
    std::unique_lock lock(mu_);
    taker_asleep_ = false;
    if (items_.empty()) return false;
    const bool was_full = items_.size() >= cap_;
    out = std::move(items_.front());
    items_.pop_front();
    const bool wake = was_full && putters_asleep_ > 0;
    if (wake) room_.fetch_add(1);
    lock.unlock();
    if (wake) futex_wake(room_);
    return true;
  }

  // A worker about to sleep in its poll: true when the lane is empty, and then
  // the next item wakes it.
  bool sleep_if_empty() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return false;
    taker_asleep_ = true;
    return true;
  }

 private:
  void push(Item item) {
    std::unique_lock lock(mu_);
    while (items_.size() >= cap_) {
      const uint32_t seen = room_.load();
      ++putters_asleep_;
      lock.unlock();
      futex_wait(room_, seen);
      lock.lock();
      --putters_asleep_;
    }
    items_.push_back(std::move(item));
    const bool wake = taker_asleep_;
    if (wake) {
      taker_asleep_ = false;
      ready_.fetch_add(1);
    }
    lock.unlock();
    if (!wake) return;
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    } else {
      futex_wake(ready_);
    }
  }

  std::mutex mu_;
  std::atomic<uint32_t> ready_{0}, room_{0};  // bumped under mu_ before a wake
  bool taker_asleep_ = false;
  int putters_asleep_ = 0;
  std::size_t cap_;
  int wake_fd_;
  std::deque<Item> items_;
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

// A worker's socket: frames read off it as they come, and frames written to it
// without ever blocking the worker (what the socket does not take now waits for
// it to take more, as an async write does).
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
  int fd() const { return fd_; }

  // One frame: a 4-byte big-endian length, then the body.
  void queue_frame(std::string_view body) {
    const auto n = static_cast<uint32_t>(body.size());
    const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
    out_.append(head, sizeof head);
    out_.append(body);
  }
  std::size_t unsent() const { return out_.size() - sent_; }
  // Writes what the socket takes now; false on a fault.
  bool flush() {
    while (sent_ < out_.size()) {
      const ssize_t w = ::write(fd_, out_.data() + sent_, out_.size() - sent_);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (w <= 0) return false;
      sent_ += static_cast<std::size_t>(w);
    }
    out_.clear();
    sent_ = 0;
    return true;
  }
  // Reads what has arrived and hands each whole frame's body to `frame`; false
  // at the end of the stream or on a fault.
  template <class F>
  bool pump(F&& frame) {
    for (;;) {
      char chunk[65536];
      const ssize_t r = ::read(fd_, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (r <= 0) return false;
      in_.append(chunk, static_cast<std::size_t>(r));
      std::size_t at = 0;
      while (in_.size() - at >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + at);
        const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
        if (n > kFrameCap) return false;
        if (in_.size() - at < 4 + std::size_t{n}) break;
        if (!frame(std::string_view(in_.data() + at + 4, n))) return false;
        at += 4 + n;
      }
      in_.erase(0, at);
      if (static_cast<std::size_t>(r) < sizeof chunk) return true;
    }
  }

 private:
  int fd_;
  std::string in_, out_;
  std::size_t sent_ = 0;
};

// One worker of the runtime, running every task of its side of the road: it
// sleeps in one poll of its socket and of the event descriptor the dedicated
// threads wake it through, and a task woken by another runs on at once, on this
// worker, with no wake between them.
class Worker {
 public:
  Worker() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = efd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, efd_, &e);
  }
  int wake_fd() const { return efd_; }
  void watch(Stream& s) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = s.fd();
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd(), &e);
  }
  // Sleeps until the socket or the event descriptor is ready (the socket's room
  // too while it holds unsent bytes), unless `sleep` is false; whether the
  // socket is readable.
  bool wait(Stream& s, bool sleep) {
    const bool want_out = s.unsent() > 0;
    if (want_out != watching_out_) {
      epoll_event e{};
      e.events = EPOLLIN | (want_out ? EPOLLOUT : 0u);
      e.data.fd = s.fd();
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd(), &e);
      watching_out_ = want_out;
    }
    epoll_event got[2];
    const int n = ::epoll_wait(ep_, got, 2, sleep ? -1 : 0);
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (got[i].data.fd == efd_) {
        uint64_t count = 0;
        (void)!::read(efd_, &count, sizeof count);
      } else if (got[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        readable = true;
      }
    }
    return readable;
  }

 private:
  int efd_, ep_;
  bool watching_out_ = false;
};

// A dedicated thread that reads `fd` in reads of at most `chunk` bytes, each
// handed to `lane` as it is, until the descriptor ends.
void start_reader(const char* name, int fd, std::size_t chunk, Lane& lane) {
  std::thread([name, fd, chunk, &lane] {
    name_thread(name);
    std::vector<char> buf(chunk);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lane.put(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    lane.end();
  }).detach();
}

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

// One attach. The pane's writer and reader are threads of their own around a
// program on its own pseudo-terminal; the connection's reader and writer and the
// core are tasks, run by one worker (this thread). The process ends with the
// attach: the detached threads may still sit in their reads and hold the lanes,
// so nothing here is unwound.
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
  Worker worker;
  Stream client(conn);
  worker.watch(client);
  // Each lane holds 256, as the core's channels do.
  Lane output(256, worker.wake_fd()), to_pane(256);
  std::thread([&] {
    name_thread("floor-pty-write");
    for (;;) {
      auto item = to_pane.take();
      if (item.ended || !write_all(master, item.bytes.data(), item.bytes.size())) return;
    }
  }).detach();
  start_reader("floor-pty-read", master, 8192, output);

  bool open = true;
  while (open) {
    // The core's output arm and the connection's writer: the pane's chunks as frames.
    Lane::Item item;
    while (client.unsent() < kUnsentHigh && output.try_take(item)) {
      if (item.ended) {
        open = false;
        break;
      }
      client.queue_frame(item.bytes);
    }
    if (!open || !client.flush()) break;
    const bool sleep = client.unsent() >= kUnsentHigh || output.sleep_if_empty();
    // The connection's reader and the core's input arm: each frame to the pane's writer.
    if (worker.wait(client, sleep) && !client.pump([&](std::string_view body) {
          to_pane.put(std::string(body));
          return true;
        }))
      break;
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

// The client: its standard input read by a thread of its own; the loop and the
// server reader are tasks, run by one worker (this thread).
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
  Worker worker;
  Stream server(sock);
  worker.watch(server);
  Lane input(64, worker.wake_fd());
  start_reader("floor-stdin", 0, 4096, input);

  bool open = true;
  while (open) {
    // The loop's input arm: each chunk a frame to the server.
    Lane::Item item;
    while (server.unsent() < kUnsentHigh && input.try_take(item)) {
      if (item.ended) {
        open = false;
        break;
      }
      server.queue_frame(item.bytes);
      // What the redraw after a chunk writes when the chunk changed nothing on the
      // screen: the cursor hidden, put back where it was, shown. The floor does not
      // track the cursor, so it saves and restores it in place of the move.
      static constexpr std::string_view kUnchanged = "\x1b[?25l\x1b" "7\x1b" "8\x1b[?25h";
      if (redraw && !write_all(1, kUnchanged.data(), kUnchanged.size())) open = false;
    }
    if (!open || !server.flush()) break;
    const bool sleep = server.unsent() >= kUnsentHigh || input.sleep_if_empty();
    // The server reader and the loop's server arm: each frame onto the terminal.
    if (worker.wait(server, sleep) &&
        !server.pump([](std::string_view body) { return write_all(1, body.data(), body.size()); }))
      break;
  }
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  // As the server does: the threads still hold the lane, so leave without unwinding.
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
