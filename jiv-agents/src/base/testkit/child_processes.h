#pragma once
// Forked children a test keeps alive (a waiter, a holder backing a claim) and the
// guard that kills and reaps them when the test ends, whatever happened in it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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
  /// Forks a child that takes an exclusive flock on `path` (made when missing) and
  /// keeps it until it is killed; returns once the lock is held, or -1 when the
  /// child could not take it.
  pid_t lock_holder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t p = ::fork();
    if (p == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    bool held = p > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (p > 0) adopt(p);
    return held ? p : -1;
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
