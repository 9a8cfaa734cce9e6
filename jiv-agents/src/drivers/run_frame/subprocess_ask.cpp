/*
 * Supervises one child process in three ways: a SIGINT handler passes Ctrl-C on, a watchdog thread
 * enforces a time-out, and wait_with_grace collects the exit status. Signals to the child go
 * through one group check, so a child that shares this process's group is never signalled. The
 * forwarder and its handler share two process-wide atomics, and a mutex held for the forwarder's
 * lifetime keeps a second install from overwriting them. The watchdog only signals and reaps
 * nothing, so its owner still has to wait for the child.
 */
#include "drivers/run_frame/subprocess_ask.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::subprocess_ask {

// Process-wide state of the frame: one forwarder at a time, and what its handler reads.
std::atomic<std::int32_t> ASK_CHILD_PGID{0};
std::atomic<bool> ASK_INTERRUPTED{false};
namespace {
std::mutex SIGINT_MUTEX;
}  // namespace

void process_group_hook() noexcept { (void)::setpgid(0, 0); }

namespace {
// The command never signals its own group: a child started without the hook shares it.
void signal_group(pid_t pgid, int sig) noexcept {
  // killpg with 0 would mean the caller's own group, and getpgid yields -1 on failure, so only
  // positive ids pass.
  if (pgid > 0 && pgid != ::getpgrp()) (void)::killpg(pgid, sig);
}
}  // namespace

void signal_child_group(pid_t pid, int sig) noexcept {
  if (pid <= 0) return;
  signal_group(::getpgid(pid), sig);
}

extern "C" void forward_sigint_to_child(int) {
  signal_group(ASK_CHILD_PGID.load(), SIGINT);
  ASK_INTERRUPTED.store(true);
}

SigintForwarder::SigintForwarder(void (*previous)(int), std::unique_lock<std::mutex> guard)
    : previous_(previous), guard_(std::move(guard)) {}

// The source keeps its copy of previous_ but no longer owns the lock, which makes its destructor a
// no-op.
SigintForwarder::SigintForwarder(SigintForwarder&& o) noexcept : previous_(o.previous_), guard_(std::move(o.guard_)) {}

SigintForwarder SigintForwarder::install(std::int32_t pgid) {
  std::unique_lock<std::mutex> guard(SIGINT_MUTEX);
  // Both atomics are set before the handler goes in: a Ctrl-C right after signal() finds the new
  // group, and the flag it raises is not wiped by this reset.
  ASK_INTERRUPTED.store(false);
  ASK_CHILD_PGID.store(pgid);
  auto previous = ::signal(SIGINT, forward_sigint_to_child);
  if (previous == SIG_ERR) {
    std::fputs("jiv-agents: failed to install SIGINT handler; Ctrl-C will not forward to the child\n", stderr);
  } else if (previous == SIG_IGN) {
    // An operator who ignored Ctrl-C keeps it ignored for the whole run.
    ::signal(SIGINT, SIG_IGN);
    ASK_CHILD_PGID.store(0);
  }
  return SigintForwarder(previous, std::move(guard));
}

SigintForwarder::~SigintForwarder() {
  if (!guard_.owns_lock()) return;
  ::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
  ASK_CHILD_PGID.store(0);
  // Unlocking comes last, so a waiting install cannot have its new handler or group undone by this
  // teardown.
  guard_.unlock();
}

// A one-shot wake-up: closing it is the stop signal.
struct AskWatchdog::Channel {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    {
      std::lock_guard<std::mutex> lk(m);
      closed = true;
    }
    cv.notify_all();
  }
  // True when closed within `d`.
  bool wait_closed(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lk(m);
    // The predicate makes a close that came before the wait count too, and keeps a spurious
    // wake-up from ending the wait early.
    return cv.wait_for(lk, d, [&] { return closed; });
  }
};

AskWatchdog AskWatchdog::spawn(std::uint32_t pid, std::optional<std::chrono::nanoseconds> timeout) {
  AskWatchdog w;
  w.fired_ = std::make_shared<std::atomic<bool>>(false);
  w.stop_ = std::make_shared<Channel>();
  if (!timeout || timeout->count() == 0) {
    w.stop_->close();
    return w;
  }
  // The thread gets its own shared pointers instead of a reference to `w`, because a detached
  // thread can outlive the watchdog.
  auto rx = w.stop_;
  auto fired = w.fired_;
  const auto d = *timeout;
  w.thread_.emplace([rx, fired, d, pid] {
    if (rx->wait_closed(d)) return;
    // Stored before the signal, so an owner that reaps a child ended by this SIGTERM already sees
    // fired() as true.
    fired->store(true);
    signal_child_group(static_cast<pid_t>(pid), SIGTERM);
    if (rx->wait_closed(std::chrono::seconds(2))) return;
    signal_child_group(static_cast<pid_t>(pid), SIGKILL);
  });
  return w;
}

void AskWatchdog::disarm() {
  if (stop_) {
    stop_->close();
    stop_.reset();
  }
}

bool AskWatchdog::fired() const { return fired_ && fired_->load(); }

void AskWatchdog::join() {
  // Call disarm first: with a time-out of an hour, a bare join could block for that hour.
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
}

AskWatchdog::~AskWatchdog() {
  disarm();
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_ && thread_->joinable()) thread_->detach();
}

GraceResult wait_with_grace(pid_t pid, double grace_secs, int& status_checks) {
  using clock = std::chrono::steady_clock;
  // The child's exit wakes the wait at once; without an exit descriptor the
  // wait falls back to checking every 25 ms.
  const int exit_fd = bounded_spawn::open_pidfd(pid);
  auto wait_a_while = [&](clock::duration left) {
    if (exit_fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return;
    }
    pollfd p{exit_fd, POLLIN, 0};
    // Rounded up, so a wait never spins on a remainder below a millisecond.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 60'000)));
  };
  // One phase: true and the result when the child exited before `deadline`.
  auto phase = [&](clock::time_point deadline, bool killed) -> std::optional<GraceResult> {
    for (;;) {
      int status = 0;
      ++status_checks;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return GraceResult{code, killed};
      }
      if (r < 0 && errno != EINTR) return std::nullopt;  // the query failed: escalate now
      // The status is queried before the deadline is compared, so a grace of 0.0 still gives one
      // check before SIGTERM.
      const auto now = clock::now();
      if (now >= deadline) return std::nullopt;
      wait_a_while(deadline - now);
    }
  };
  // A child that ignores SIGTERM, with a grace of 3 s, gets SIGKILL after about 3 + 5 = 8 s and
  // yields {-1, true}. An exit during the 5 s after SIGTERM still counts as not killed.
  auto reaped = [&]() -> GraceResult {
    const auto grace = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(grace_secs));
    if (auto r = phase(clock::now() + grace, false)) return *r;
    signal_child_group(pid, SIGTERM);
    if (auto r = phase(clock::now() + std::chrono::seconds(5), false)) return *r;
    signal_child_group(pid, SIGKILL);
    if (auto r = phase(clock::now() + std::chrono::seconds(2), true)) return *r;
    return GraceResult{-9, true};
  }();
  if (exit_fd >= 0) ::close(exit_fd);
  return reaped;
}

GraceResult wait_with_grace(pid_t pid, double grace_secs) {
  int checks = 0;
  return wait_with_grace(pid, grace_secs, checks);
}

std::string resolve_ask_cwd(const std::optional<std::string>& cwd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!cwd) {
    auto here = fs::current_path(ec);
    return ec ? std::string(".") : here.string();
  }
  // canonical fails on a path that does not exist. With /w as current directory, "missing" is then
  // recorded as "/w/missing", with symlinks left unresolved.
  auto canon = fs::canonical(fs::path(*cwd), ec);
  if (!ec) return canon.string();
  const std::string why = ec.message();
  std::string fallback;
  fs::path given(*cwd);
  if (given.is_absolute()) {
    fallback = given.string();
  } else {
    std::error_code ec2;
    auto here = fs::current_path(ec2);
    fallback = ec2 ? *cwd : (here / given).string();
  }
  std::string line = "jiv-agents: could not canonicalize --cwd " + text::debug_quoted(*cwd) + " (" + why +
                     "); recording " + text::debug_quoted(fallback) + "\n";
  std::fputs(line.c_str(), stderr);
  return fallback;
}

}  // namespace jiv::subprocess_ask
