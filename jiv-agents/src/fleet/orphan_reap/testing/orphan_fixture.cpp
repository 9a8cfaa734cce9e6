#include "fleet/orphan_reap/testing/orphan_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace jiv::orphan_fixture {

namespace {

// Whether /proc shows the process's environment: the close-on-exec pipe
// closes part way through the exec, before the new program's environment is
// in place, and a look in between reads it empty.
bool environment_shown(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return in && in.peek() != std::ifstream::traits_type::eof();
}

}  // namespace

Orphan::~Orphan() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

int Orphan::ended_by(bool block) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  if (r != pid) return 0;
  pid = -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

bool leave_orphan(Orphan& o, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t mid = ::fork();
  if (mid < 0) return false;
  if (mid == 0) {
    if (::fork() == 0) {
      ::setsid();
      pid_t me = ::getpid();
      (void)!::write(fds[1], &me, sizeof me);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  bool ok = ::waitpid(mid, nullptr, 0) == mid;
  pid_t pid = -1;
  ok = ::read(fds[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) && ok;
  // The pipe closes at the exec, so from here on the process table shows the new program.
  char c;
  while (::read(fds[0], &c, 1) > 0) {}
  ::close(fds[0]);
  o.pid = pid;
  if (!ok || pid <= 0) return false;
  for (int attempt = 0; !env.empty() && !environment_shown(pid); ++attempt) {
    if (attempt == 5000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace jiv::orphan_fixture
