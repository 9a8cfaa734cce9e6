#pragma once
// Forked children a test keeps alive (a waiter, a holder backing a claim) and the
// guard that kills and reaps them when the test ends, whatever happened in it.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace jiv::testing {

/// The children a test forked; each is killed with SIGKILL and reaped at the end of the scope.
class ChildProcesses {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;
  ~ChildProcesses() {
    for (pid_t p : pids_) reap(p);
  }

  /// Takes a child the test forked itself.
  void adopt(pid_t p) { pids_.push_back(p); }
  /// Forks a child that only waits until it is killed.
  pid_t sleeper() {
    pid_t p = ::fork();
    if (p == 0) {
      ::pause();
      ::_exit(0);
    }
    adopt(p);
    return p;
  }
  /// Kills one child now and reaps it, so its pid is provably gone.
  void kill_one(pid_t p) {
    reap(p);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), p), pids_.end());
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  static void reap(pid_t p) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::vector<pid_t> pids_;
};

}  // namespace jiv::testing
