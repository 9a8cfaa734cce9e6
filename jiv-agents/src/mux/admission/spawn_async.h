#pragma once
// Children started without blocking the caller while they run: the operation
// comes back at once as a pending result the caller drives (polling it from its
// own loop, or waiting on it under a time-out of its choosing), and a child
// whose handle is dropped before it was waited for goes to the reaper, killed
// first when its command asked for that. Like the blocking spawns, each child
// that is not a program of this system is recorded in the children ledger.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/admission/spawn.h"

namespace jiv::process_admission {

/// A command to start asynchronously; `kill_on_drop` kills the child when its
/// handle is dropped before the child was waited for; `pipe_output` pipes its
/// standard output and error to the parent.
struct AsyncCommand {
  Command command;
  bool kill_on_drop = false;
  bool pipe_output = false;
  /// Bytes kept of each piped stream; the rest is read and thrown away, so a
  /// chatty child neither blocks on a full pipe nor grows the caller's memory.
  std::size_t keep_bytes = static_cast<std::size_t>(-1);
};

/// A new asynchronous command for `program`, with no arguments and no kill-on-drop.
AsyncCommand async_command(std::string program);

/// A started child. Dropping it unwaited hands the pid to the reaper (after
/// SIGKILL when kill-on-drop), so no child is left a zombie.
class AsyncChild {
 public:
  AsyncChild() = default;
  AsyncChild(pid_t pid, bool kill_on_drop, int out_fd, int err_fd);
  AsyncChild(AsyncChild&& other) noexcept;
  AsyncChild& operator=(AsyncChild&& other) noexcept;
  AsyncChild(const AsyncChild&) = delete;
  AsyncChild& operator=(const AsyncChild&) = delete;
  ~AsyncChild();

  pid_t pid() const { return pid_; }
  /// The read ends of the piped output, or -1.
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  /// The raw wait status once the child has exited; none while it runs.
  Result<std::optional<int>, SpawnError> try_wait();
  /// A descriptor that turns readable when the child exits, or -1 when the system has none.
  int exit_fd() const { return exit_fd_; }
  void close_out();
  void close_err();

 private:
  void drop();
  pid_t pid_ = -1;
  bool kill_on_drop_ = false;
  bool reaped_ = false;
  int out_ = -1, err_ = -1, exit_fd_ = -1;
};

/// Starts the command, the child's pid registered for reaping and recorded
/// (a child that cannot be recorded is sent SIGKILL and left to the reaper).
Result<AsyncChild, SpawnError> async_spawn(const AsyncCommand& cmd);

/// What a captured run left: the raw wait status and both outputs whole.
struct Output {
  int status = 0;
  std::string out, err;
};

/// A pending run: `poll` takes what is ready without blocking and gives the
/// result once the child has exited (and, for output, both pipes have ended);
/// `wait_ready` blocks until there may be progress or the deadline passes.
class PendingRun {
 public:
  PendingRun(Result<AsyncChild, SpawnError> started, bool capture,
             std::size_t keep_bytes = static_cast<std::size_t>(-1));
  std::optional<Result<Output, SpawnError>> poll();
  void wait_ready(std::chrono::steady_clock::time_point deadline);
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::optional<AsyncChild> child_;
  std::optional<SpawnError> failed_;
  bool capture_ = false;
  std::size_t keep_ = static_cast<std::size_t>(-1);
  Output got_;
};

/// Output and error set to pipes, `async_spawn`, then the wait for exit while
/// both pipes are read to their end.
PendingRun async_output(AsyncCommand cmd);

/// `async_spawn` with the command's own streams, then the wait for exit; the
/// result's `status` is the raw wait status.
PendingRun async_status(AsyncCommand cmd);

/// Drives `run` to its result, or to a time-out error (os_error ETIMEDOUT) once
/// `seconds` and `nanos` have passed. The run is polled before the deadline is
/// checked on each wake, so a result ready at the deadline wins; a deadline past
/// the clock's range never fires. On a time-out the run is dropped: its child
/// is killed only when its command asked for kill-on-drop.
Result<Output, SpawnError> with_timeout(PendingRun run, std::uint64_t seconds, std::uint32_t nanos);

/// Drives `run` to its result with no deadline.
Result<Output, SpawnError> wait_run(PendingRun run);

}  // namespace jiv::process_admission
