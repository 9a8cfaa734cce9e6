/*
 * Forks one child per index, holds each on a pipe read until the last write end is closed, then
 * reaps them in index order.
 */
#include "claims/flight/testing/together.h"

#include <sys/wait.h>
#include <unistd.h>

namespace jiv::flight_testing {

std::vector<int> run_together(int n, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return std::vector<int>(static_cast<std::size_t>(n), -1);
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    // Without closing its own copy of the write end, the child's read would never reach end of
    // file.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // The gate opens (end of file) once the parent has made every process.
      (void)!::read(gate[0], &c, 1);
      ::_exit(body(i));
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t k : kids) {
    int status = 0;
    // A failed fork left -1 here, and waitpid(-1) would reap some other child.
    bool ok = k > 0 && ::waitpid(k, &status, 0) == k && WIFEXITED(status);
    codes.push_back(ok ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace jiv::flight_testing
