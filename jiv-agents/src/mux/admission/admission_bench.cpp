// Fleet admission's own cost: the census under the admission lock, on a machine
// holding 1000 more processes for the run, beside a plain walk of /proc that
// reads each process's stat file and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/admission/census.h"

namespace {

// The baseline for the census. The number of files read is returned so the caller can use it and
// the work cannot be dropped.
std::size_t plain_walk() {
  std::size_t read = 0;
  DIR* d = opendir("/proc");
  char buf[4096];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A process may exit between the listing and the open, so a failed open is skipped.
    if (fd < 0) continue;
    if (::read(fd, buf, sizeof buf) > 0) ++read;
    ::close(fd);
  }
  closedir(d);
  return read;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  namespace pa = jiv::process_admission;
  // Pointing TMPDIR here keeps the bench's lock and ledger apart from those of running agents; the
  // pid keeps two runs apart.
  const std::string tmp = scratch_dir() + "/admission-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // These are direct children of the bench, so the census counts them by their parent link.
  std::vector<pid_t> held;
  for (int i = 0; i < 1000; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (p > 0) held.push_back(p);
  }
  volatile std::size_t sink = 0;
  auto stats = time_calls_in_turn(
      {[&] {
         // The lock is local to the call and is dropped at its end; were it kept, the next call
         // would wait on it until the timeout.
         pa::LockOutcome lock = pa::acquire_lock();
         pa::Census c = pa::process_census();
         sink = sink + (std::holds_alternative<pa::CensusCount>(c) ? std::get<pa::CensusCount>(c).count : 0);
       },
       [&] { sink = sink + plain_walk(); }},
      50);
  report("admission census under the lock (1000 extra processes) vs plain /proc stat walk (goal <= 2x)", stats[0],
         stats[1]);
  // Kills all before reaping any, so no wait lasts out a 300 second sleep.
  for (pid_t p : held) ::kill(p, SIGKILL);
  for (pid_t p : held) ::waitpid(p, nullptr, 0);
  std::filesystem::remove_all(tmp);
  return 0;
}
