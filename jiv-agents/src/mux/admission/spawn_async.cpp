/*
 * Starts children and folds their pipes, exit descriptor and wait status into one pending result.
 * The two entry points wrap a spawn in a PendingRun, which with_timeout drives by turns: poll
 * takes what is ready, then wait_ready sleeps until a descriptor stirs or the time is up. The
 * child handle owns the pid and up to three descriptors, and its reaped flag decides whether
 * dropping it must still kill or collect the process. Captured runs depend on the output pipes
 * being non-blocking, which the spawn sets before the handle exists.
 */
#include "mux/admission/spawn_async.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <thread>

#include "mux/admission/census.h"

namespace jiv::process_admission {

namespace {

using Clock = std::chrono::steady_clock;

// The reaper of dropped children: each waits on a thread of its own, so a
// child that outlives its handle never stays a zombie and nobody blocks on it.
void hand_to_reaper(pid_t pid) {
  std::thread([pid] {
    // An interrupted wait is retried, since ending the thread on EINTR would leave the child
    // uncollected.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A refusal by the kernel is not an error here: the -1 makes wait_ready fall back to short timed
  // looks.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// The descriptor is set to -1 so that a second close does nothing; its number may by then belong
// to another open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

enum class Drained { open, ended, failed };

// Reads what the pipe holds now.
Drained drain(int fd, std::string& into, std::size_t keep) {
  // A stream that poll has already closed counts as ended, so poll can go on draining the other
  // one.
  if (fd < 0) return Drained::ended;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Only the room left under the cap is appended, but reading goes on. With a cap of 10, 8
      // bytes held and 5 read, 2 are kept and 3 dropped.
      const std::size_t room = keep > into.size() ? keep - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      return Drained::ended;
    } else if (errno != EINTR) {
      // An empty pipe that still has a writer reports EAGAIN, which means "come back later"; other
      // errors end the run, and poll reads errno for them right after this returns.
      return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::open : Drained::failed;
    }
  }
}

}  // namespace

AsyncCommand async_command(std::string program) { return AsyncCommand{Command{std::move(program), {}}}; }

// The exit descriptor is opened while the child is still unwaited, so the pid cannot yet have
// passed to another process.
AsyncChild::AsyncChild(pid_t pid, bool kill_on_drop, int out_fd, int err_fd)
    : pid_(pid), kill_on_drop_(kill_on_drop), out_(out_fd), err_(err_fd), exit_fd_(open_exit_fd(pid)) {}

AsyncChild::AsyncChild(AsyncChild&& o) noexcept
    : pid_(o.pid_), kill_on_drop_(o.kill_on_drop_), reaped_(o.reaped_), out_(o.out_), err_(o.err_), exit_fd_(o.exit_fd_) {
  // The source keeps neither pid nor descriptors, so its destructor closes, kills and reaps
  // nothing.
  o.pid_ = -1;
  o.out_ = o.err_ = o.exit_fd_ = -1;
}

AsyncChild& AsyncChild::operator=(AsyncChild&& o) noexcept {
  if (this != &o) {
    // The child held until now is let go first, under its own kill flag, before its fields are
    // overwritten.
    drop();
    pid_ = o.pid_;
    kill_on_drop_ = o.kill_on_drop_;
    reaped_ = o.reaped_;
    out_ = o.out_;
    err_ = o.err_;
    exit_fd_ = o.exit_fd_;
    o.pid_ = -1;
    o.out_ = o.err_ = o.exit_fd_ = -1;
  }
  return *this;
}

AsyncChild::~AsyncChild() { drop(); }

void AsyncChild::drop() {
  // With the read ends closed, a child left running gets SIGPIPE or EPIPE if it writes to them
  // later.
  close_out();
  close_err();
  close_fd(exit_fd_);
  // Once the child was waited for, its pid may name a stranger, so it must be neither signalled
  // nor waited for again.
  if (pid_ > 0 && !reaped_) {
    if (kill_on_drop_) ::kill(pid_, SIGKILL);
    hand_to_reaper(pid_);
  }
  pid_ = -1;
}

void AsyncChild::close_out() { close_fd(out_); }
void AsyncChild::close_err() { close_fd(err_); }

Result<std::optional<int>, SpawnError> AsyncChild::try_wait() {
  // A default-built or moved-from handle has no child; passing its -1 to waitpid would collect any
  // child of the process.
  if (pid_ <= 0) return Err(SpawnError::of_errno(ECHILD));
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      close_fd(exit_fd_);
      return std::optional<int>(status);
    }
    if (got == 0) return std::optional<int>();
    if (errno != EINTR) return Err(SpawnError::of_errno(errno));
  }
}

Result<AsyncChild, SpawnError> async_spawn(const AsyncCommand& cmd) {
  const bool root = is_root_program(cmd.command.program);
  auto started = start_unrecorded(cmd.command, cmd.pipe_output);
  if (!started) return Err(started.error());
  // drain reads until the pipe would block, so without O_NONBLOCK a poll would stall until the
  // child wrote more or closed its end.
  for (int fd : {started->out_r, started->err_r})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // An asynchronous child's input is never piped: nothing here would write it.
  if (started->stdin_w >= 0) ::close(started->stdin_w);
  // The handle takes the pid and pipes before the recording is tried, so the failing return below
  // also closes and reaps them.
  AsyncChild child(started->pid, cmd.kill_on_drop, started->out_r, started->err_r);
  if (!root && child.pid() > 0) {
    if (auto recorded = record_child(static_cast<std::uint32_t>(child.pid())); !recorded) {
      // Not waited for here: dropping the handle gives the killed child to the reaper.
      ::kill(child.pid(), SIGKILL);
      return Err(SpawnError{0, recorded.error()});
    }
  }
  return child;
}

PendingRun::PendingRun(Result<AsyncChild, SpawnError> started, bool capture, std::size_t keep_bytes)
    : capture_(capture), keep_(keep_bytes) {
  // A failed start is kept rather than thrown away, and each later poll reports it; callers handle
  // one kind of result.
  if (started)
    child_.emplace(std::move(*started));
  else
    failed_ = started.error();
}

std::optional<Result<Output, SpawnError>> PendingRun::poll() {
  if (failed_) return Result<Output, SpawnError>(Err(*failed_));
  if (capture_) {
    const Drained out = drain(child_->out_fd(), got_.out, keep_);
    if (out == Drained::failed) return Result<Output, SpawnError>(Err(SpawnError::of_errno(errno)));
    const Drained err = drain(child_->err_fd(), got_.err, keep_);
    if (err == Drained::failed) return Result<Output, SpawnError>(Err(SpawnError::of_errno(errno)));
    if (out == Drained::ended) child_->close_out();
    if (err == Drained::ended) child_->close_err();
    // The exit status is not asked for until both pipes have ended, so a descendant that still
    // holds a write end keeps the run pending after the child itself has exited.
    if (child_->out_fd() >= 0 || child_->err_fd() >= 0) return std::nullopt;
  }
  auto status = child_->try_wait();
  if (!status) return Result<Output, SpawnError>(Err(status.error()));
  if (!*status) return std::nullopt;
  got_.status = **status;
  return Result<Output, SpawnError>(got_);
}

void PendingRun::wait_ready(Clock::time_point deadline) {
  if (failed_) return;
  std::vector<pollfd> fds;
  for (int fd : {child_->out_fd(), child_->err_fd(), child_->exit_fd()})
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  // Without an exit descriptor the child's end is only seen by looking again.
  const bool blind = child_->exit_fd() < 0;
  // A negative time-out lets the system call wait without limit, which suits a run with no
  // deadline.
  int timeout_ms = -1;
  if (deadline != Clock::time_point::max()) {
    // Rounding up matters: 0.3 ms left becomes 1 ms, where 0 would make the caller's loop spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // One sleep is at most 60 s, which also keeps the value within int; with_timeout simply sleeps
    // again.
    timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }
  if (blind && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
  ::poll(fds.data(), fds.size(), timeout_ms);
}

PendingRun async_output(AsyncCommand cmd) {
  cmd.pipe_output = true;
  return PendingRun(async_spawn(cmd), true, cmd.keep_bytes);
}

PendingRun async_status(AsyncCommand cmd) {
  cmd.pipe_output = false;
  return PendingRun(async_spawn(cmd), false);
}

Result<Output, SpawnError> with_timeout(PendingRun run, std::uint64_t seconds, std::uint32_t nanos) {
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  const auto room_secs = static_cast<std::uint64_t>(room.count() / 1'000'000'000);
  // Comparing whole seconds first keeps the sum below from overflowing. A request that does not
  // fit the clock's remaining range leaves the deadline at max(), which means none.
  if (seconds < room_secs) {
    const auto want = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
    if (want < room) deadline = now + std::chrono::duration_cast<Clock::duration>(want);
  }
  for (;;) {
    if (auto done = run.poll()) return std::move(*done);
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline)
      return Err(SpawnError{ETIMEDOUT, "timed out"});
    run.wait_ready(deadline);
  }
}

Result<Output, SpawnError> wait_run(PendingRun run) {
  // The largest second count exceeds the clock's range, so with_timeout sets no deadline.
  return with_timeout(std::move(run), std::numeric_limits<std::uint64_t>::max(), 0);
}

}  // namespace jiv::process_admission
