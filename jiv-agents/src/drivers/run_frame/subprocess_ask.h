#pragma once
// One-shot harness children: started in a process group of their own, with the
// operator's Ctrl-C passed on to that group, a watchdog that ends the group when the
// run's time-out passes, and a reaping that escalates from waiting to SIGTERM to
// SIGKILL. The frame knows no harness; drivers word their own outcomes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace jiv::subprocess_ask {

/// The group SIGINT is forwarded to; 0 means none. Process-wide.
extern std::atomic<std::int32_t> ASK_CHILD_PGID;
/// Set by every SIGINT that arrives while a forwarder is installed; cleared by each install.
extern std::atomic<bool> ASK_INTERRUPTED;

/// The start hook: runs in the child between fork and exec and moves it into a group of its own.
void process_group_hook() noexcept;

/// Sends `sig` to the group of `pid` (looked up now) unless that is this command's own group.
void signal_child_group(pid_t pid, int sig) noexcept;

/// The SIGINT handler while a forwarder is installed.
extern "C" void forward_sigint_to_child(int sig);

/// Routes SIGINT to a child's group for the length of one run; at most one per process.
class SigintForwarder {
 public:
  /// Takes the process-wide forwarder lock (waiting for a holder) and installs the handler.
  static SigintForwarder install(std::int32_t pgid);
  SigintForwarder(SigintForwarder&&) noexcept;
  SigintForwarder& operator=(SigintForwarder&&) = delete;
  SigintForwarder(const SigintForwarder&) = delete;
  /// Restores the previous disposition, clears the group and unlocks.
  ~SigintForwarder();

 private:
  SigintForwarder(void (*previous)(int), std::unique_lock<std::mutex> guard);
  void (*previous_)(int);
  std::unique_lock<std::mutex> guard_;
};

/// Ends a child's group when the run's time-out passes: SIGTERM, then SIGKILL 2 s later.
class AskWatchdog {
 public:
  /// Starts the watchdog thread unless `timeout` is absent or zero.
  static AskWatchdog spawn(std::uint32_t pid, std::optional<std::chrono::nanoseconds> timeout);
  AskWatchdog(AskWatchdog&&) noexcept = default;
  AskWatchdog& operator=(AskWatchdog&&) = delete;
  /// Closes the stop channel if still open and detaches the thread.
  ~AskWatchdog();
  /// Closes the stop channel so a waiting thread ends at once; further calls do nothing.
  void disarm();
  /// True once the time-out passed.
  bool fired() const;
  /// Waits for the thread, if any.
  void join();

 private:
  struct Channel;
  AskWatchdog() = default;
  std::shared_ptr<Channel> stop_;  ///< empty after disarm
  std::shared_ptr<std::atomic<bool>> fired_;
  std::optional<std::thread> thread_;
};

/// How a reaped child ended.
struct GraceResult {
  std::int32_t exit_code = 0;  ///< exit status; -1 for a signal death; -9 when never reaped
  bool killed = false;         ///< ended only after SIGKILL, or not reaped at all
};

/// Reaps `pid` (a child of this process): waits `grace_secs`, then SIGTERM and 5 s,
/// then SIGKILL and 2 s, checking the child's status at once and then whenever it
/// exits (every 25 ms where the kernel cannot say when it exits).
GraceResult wait_with_grace(pid_t pid, double grace_secs);
/// wait_with_grace, adding to `status_checks` each status query it makes.
GraceResult wait_with_grace(pid_t pid, double grace_secs, int& status_checks);

/// The absolute directory an ask runs in and records: the canonical `--cwd`, the
/// current directory without one, or a fallback with one warning on stderr.
std::string resolve_ask_cwd(const std::optional<std::string>& cwd);

}  // namespace jiv::subprocess_ask
