/*
 * Starts programs as leaders of their own process groups, collects piped output up to a cap, and
 * reports the raw wait status. The spawn functions return a Child that owns its descriptors, and
 * wait_until then alternates try_wait, which drains and reaps, with wait_event, which sleeps until
 * there is news. Once reaped_ is set, status_ answers later calls and the pid is not waited on or
 * signalled again. wait_until kills nothing: after a deadline or over_cap the child is still
 * unreaped, and destroying it only closes descriptors, so ending it takes kill_process_group.
 */
#include "os/bounded_spawn/bounded_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace jiv::bounded_spawn {

namespace {

constexpr int kAttempts = 3;

// Leaves -1 behind, so a second call does nothing and poll skips the entry.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program and its arguments as the argument vector a start takes.
class Argv {
 public:
  Argv(const std::string& program, const std::vector<std::string>& args) : words_{program} {
    words_.insert(words_.end(), args.begin(), args.end());
    // Pointers are taken only once words_ is complete, because a later insertion could move the
    // strings they point into.
    for (auto& w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  // A copy's ptrs_ would still point into the other object's words_.
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// One start: the pid, or the errno of the failure.
Result<Child, int> start_once(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children, which would otherwise hold the pipe open
  // and delay end of file. The dup2 copies on 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Err(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
  // its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  Argv argv(program, args);
  pid_t pid = 0;
  // The failure comes back as the return value, not through errno.
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.get(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Err(rc);
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  return Child(pid, open_pidfd(pid), out[0], err[0]);
}

}  // namespace

Child::Child(pid_t pid, int pidfd, int out_fd, int err_fd) : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      reaped_(o.reaped_),
      status_(o.status_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      cap_(o.cap_),
      over_cap_(o.over_cap_) {
  // The moved-from object counts as reaped, so its wait and kill paths return early instead of
  // acting on pid 0, which would mean the caller's own group.
  o.pid_ = 0;
  o.reaped_ = true;
}

Child::~Child() {
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Reads both pipes together so that neither can fill while the other is awaited. Without block it
// takes what is ready now; with block it goes on until both pipes have closed or the cap is
// passed.
void Child::drain(bool block) {
  char buf[65536];
  while (!over_cap_ && (out_fd_ >= 0 || err_fd_ >= 0)) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, block ? -1 : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = i == 0 ? out_fd_ : err_fd_;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        std::string& into = i == 0 ? out_ : err_;
        into.append(buf, static_cast<size_t>(got));
        // Checked after appending, so the text can exceed the cap by up to one read: with a cap of
        // 100, 80 bytes held and 50 read, 130 are kept. Exactly 100 does not trip it.
        if (into.size() > cap_) {
          over_cap_ = true;
          return;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        close_fd(fd);
    }
  }
}

void Child::wait_event(int ms) const {
  if (reaped_) return;
  // The pidfd turns readable when the child exits, so even a silent child ends the sleep early.
  // Without one, only output or the timeout does.
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  while (::poll(fds, 3, ms) < 0 && errno == EINTR) {
  }
}

std::optional<int> Child::try_wait() {
  if (reaped_) return status_;
  drain(false);
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  status_ = st;
  // Picks up what the child wrote between the first drain and its exit, without waiting for
  // descendants that still hold the pipes.
  drain(false);
  return status_;
}

int Child::wait() {
  if (reaped_) return status_;
  // Draining comes before waitpid because a child blocked on a full pipe would never exit.
  drain(true);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
  return status_;
}

WaitEnd wait_until(Child& child, std::chrono::steady_clock::time_point deadline) {
  // Short naps first so a quick child is seen at once, settling at a 50 ms tick for slow ones.
  constexpr int kMaxNapMs = 50;
  int nap = 1;
  // Tried before the deadline is looked at, so a child that has already finished counts as exited
  // even when the deadline is past.
  while (!child.try_wait()) {
    if (child.over_cap()) return WaitEnd::over_cap;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitEnd::deadline;
    // The cast rounds down, so the added 1 keeps a remainder of 0.4 ms from becoming a zero
    // timeout and a busy loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    child.wait_event(static_cast<int>(std::min<long long>(nap, left)));
    nap = std::min(nap * 2, kMaxNapMs);
  }
  // over_cap() can be true here too, since try_wait drains once more after reaping.
  return WaitEnd::exited;
}

Result<Child, StartError> spawn_bounded(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd, const std::function<void()>& pause) {
  int last = 0;
  // Three attempts mean at most two pauses, and the last errno is the one reported.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto child = start_once(program, args, cwd);
    if (child) return std::move(*child);
    last = child.error();
    // A missing program stays missing; anything else may be a passing shortage.
    if (last == ENOENT || attempt == kAttempts) break;
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Err(StartError{last, "spawn " + program + ": " + std::strerror(last)});
}

namespace {

// The standard streams of a one-shot start: a descriptor to take as the stream,
// kNull for the null device, or kInherit for this process's own.
constexpr int kNull = -1, kInherit = -2;
struct Streams {
  int in = kNull, out = kNull, err = kNull;
};

StartError start_error(const std::string& program, int e) {
  return StartError{e, "spawn " + program + ": " + std::strerror(e)};
}

// Starts `program` once as the leader of its own group; 0 or the errno of the failure.
int spawn_once(const std::string& program, const std::vector<std::string>& args, Streams io, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const int fds[3] = {io.in, io.out, io.err};
  for (int target = 0; target < 3; ++target) {
    // kInherit matches neither branch, so that stream gets no action and stays this process's own.
    if (fds[target] >= 0)
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    else if (fds[target] == kNull)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Argv argv(program, args);
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.get(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Result<Child, StartError> spawn_reader(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(start_error(program, errno));
  pid_t pid = 0;
  const int rc = spawn_once(program, args, Streams{kNull, out[1], kNull}, pid);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Err(start_error(program, rc));
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  // With -1 for standard error, drain and wait_event follow standard output alone.
  return Child(pid, open_pidfd(pid), out[0], -1);
}

Result<FedChild, StartError> spawn_fed(const std::string& program, const std::vector<std::string>& args) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Err(start_error(program, errno));
  pid_t pid = 0;
  const int rc = spawn_once(program, args, Streams{in[0], kNull, kInherit}, pid);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return Err(start_error(program, rc));
  }
  // The Child holds no output pipes, so wait() goes straight to waitpid. The write end is handed
  // over separately, and a program that reads to end of input runs on until it is closed.
  return FedChild{Child(pid, open_pidfd(pid), -1, -1), in[1]};
}

void kill_process_group(Child& child) {
  if (child.reaped_) return;
  // While the child is unreaped its pid, and the group it leads, cannot be reused.
  if (child.pid_ > 0) ::kill(-child.pid_, SIGKILL);
#ifdef SYS_pidfd_send_signal
  // Reaches the child itself even if it has moved to another group.
  if (child.pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, child.pidfd_, SIGKILL, nullptr, 0);
#endif
  // Reaped without draining: a grandchild that left the group may still hold the pipes.
  int st = 0;
  while (::waitpid(child.pid_, &st, 0) < 0 && errno == EINTR) {
  }
  child.reaped_ = true;
  child.status_ = st;
  child.drain(false);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A failed call gives -1, which wait_event tolerates by relying on its timeout.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace jiv::bounded_spawn
