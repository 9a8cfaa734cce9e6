// Cost of one admission: a fresh `jiv-agents spawn-gate` process that runs the
// whole gate for an agent's spawn (fixed checks, the mutex, the /proc readings,
// the slot count and the release), beside a fresh process that reads the same
// /proc files and then runs a fast verb (state-root).
//
// The readings come from a /proc of files the bench writes, so that the gate
// takes the same road on every run whatever the machine's own load: an idle
// machine for the admission, a saturated one for the refusal on the CPU share
// (which also journals the refusal).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"

namespace {

const char* const kFiles[] = {"meminfo", "loadavg", "stat", "vmstat"};

void read_proc() {
  const char* root = std::getenv("JIV_PROC_ROOT");
  for (const char* f : kFiles) {
    std::ifstream in(std::string(root ? root : "/proc") + "/" + f);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.empty()) std::exit(1);
  }
}

// A two-core machine with plenty of memory and no swap, at the given 1-minute load.
void write_proc(const std::string& root, double load_1m) {
  std::system(("mkdir -p '" + root + "'").c_str());
  std::ofstream(root + "/meminfo") << "MemAvailable: 16777216 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
  std::ofstream(root + "/loadavg") << fmt::format("{:.2f} 0.10 0.10 1/100 7\n", load_1m);
  std::ofstream(root + "/stat") << "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\ncpu1 1 0 1 10 0\n";
  std::ofstream(root + "/vmstat") << "pswpin 0\n";
}

// One run outside the timing, so a gate that does not take the road the row
// names fails the bench instead of timing something else.
void expect_answer(const std::string& agents, const std::string& payload, const std::string& status) {
  std::string cmd = "'" + agents + "' spawn-gate < '" + payload + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  if (out.find("\"status\":\"" + status + "\"") == std::string::npos) {
    std::fprintf(stderr, "spawn_gate bench: expected a %s answer, got: %s\n", status.c_str(), out.c_str());
    std::exit(1);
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
  unsetenv("JIV_CONFIG");
  const std::string idle = scratch + "/proc-idle", busy = scratch + "/proc-busy";
  write_proc(idle, 0.2);
  write_proc(busy, 1.9);  // 95% of two cores: over the share ceiling

  const std::string self = self_exe();
  setenv("JIV_PROC_ROOT", idle.c_str(), 1);
  expect_answer(agents, payload, "admitted");
  auto gate = time_command({self, "--gate"}, 60);
  auto fast = time_command({self, "--fast"}, 60);
  report("spawn-gate admission in a fresh process vs fast verb start-up plus the /proc reads", gate, fast);

  setenv("JIV_PROC_ROOT", busy.c_str(), 1);
  expect_answer(agents, payload, "refused");
  auto refused = time_command({self, "--gate"}, 60);
  auto fast2 = time_command({self, "--fast"}, 60);
  report("spawn-gate refusal on the CPU share (--no-wait) vs fast verb start-up plus the /proc reads", refused, fast2);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
