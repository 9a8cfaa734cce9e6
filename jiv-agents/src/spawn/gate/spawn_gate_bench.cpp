// Cost of one admission: a fresh `jiv-agents spawn-gate` process that runs the
// whole gate for an agent's spawn (fixed checks, the mutex, the /proc readings,
// the slot count and the release), beside a fresh process that reads the same
// /proc files and then runs a fast verb (state-root).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"

namespace {

void read_proc() {
  for (const char* f : {"/proc/meminfo", "/proc/loadavg", "/proc/stat", "/proc/vmstat"}) {
    std::ifstream in(f);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.empty()) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string scratch = scratch_dir() + "/spawn_gate_bench";
  const std::string payload = scratch + "/payload.json";

  // Helper modes: the process that is timed execs the program, so both sides pay the same start.
  if (argc == 2 && std::string(argv[1]) == "--gate") {
    int fd = ::open(payload.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) return 1;
    execl(agents.c_str(), agents.c_str(), "spawn-gate", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--fast") {
    read_proc();
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }

  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home'").c_str());
  {
    std::ofstream out(payload);
    out << fmt::format(R"({{"mode":"gate","holder_pid":{},"name":"bench","substrate":"pane","no_wait":true,)"
                       R"("hold":false}})",
                       ::getpid());
  }
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_AGENT_SELF", "bench-agent", 1);
  setenv("CI", "1", 1);
  unsetenv("JIV_PROC_ROOT");
  unsetenv("JIV_CONFIG");

  const std::string self = self_exe();
  auto gate = time_command({self, "--gate"}, 60);
  auto fast = time_command({self, "--fast"}, 60);
  report("spawn-gate admission in a fresh process vs fast verb start-up plus the /proc reads", gate, fast);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
