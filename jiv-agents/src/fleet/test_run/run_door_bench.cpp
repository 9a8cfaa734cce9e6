// Every agent cargo asks the run door before it runs what it built, so the door's
// common path is timed whole: a fresh `jiv-agents test-run run-admit` for an
// agent's cargo with a free slot and no queue, beside its floor, one fresh
// jiv-agents running its cheapest verb plus the one claim acquisition the door
// must make, in the same claims root (goal <= 3x). The breaker read, the slot
// reads and the owner-chain walk are the rest of the door's work.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "claims/store/lease.h"

int main() {
  using namespace jiv::bench;
  namespace fs = std::filesystem;
  namespace claims = jiv::claims;
  const fs::path scratch = fs::absolute(scratch_dir()) / "run-door-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "w");
  point_home_at((scratch / "home").string());
  ::setenv("TMPDIR", scratch.c_str(), 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_SESSION_ATTENDED", "0", 1);
  ::unsetenv("JIV_AGENT_SELF");
  ::unsetenv("JIV_CARGO_CLASS");
  ::unsetenv("JIV_CARGO_RUN_PROGRAM");

  const pid_t cargo = ::fork();
  if (cargo == 0) {
    ::pause();
    ::_exit(0);
  }
  const fs::path w = fs::canonical(scratch / "w");
  const std::string holder = "cargo:" + w.string() + ":" + std::to_string(cargo);
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::vector<std::string> door = {agents,       "test-run", "run-admit", "--cargo-pid", std::to_string(cargo),
                                         "--worktree", w.string()};
  claims::AcquireOpts opts;
  opts.pid = cargo;
  opts.events_root = w;

  std::vector<double> door_us, start_us, acquire_us;
  const int n = rounds(100);
  for (int i = 0; i < n; ++i) {
    door_us.push_back(time_command(door, 1).p50);
    if (!claims::release("test:cargo-run:0", holder, std::nullopt, std::nullopt)) {
      std::fprintf(stderr, "run_door_bench: the door took no slot to release\n");
      return 1;
    }
    start_us.push_back(time_command({agents, "state-root"}, 1).p50);
    const auto t0 = std::chrono::steady_clock::now();
    const bool got = claims::acquire("test:cargo-run:0", holder, opts).acquired();
    acquire_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!got || !claims::release("test:cargo-run:0", holder, std::nullopt, std::nullopt)) {
      std::fprintf(stderr, "run_door_bench: the floor's acquisition failed\n");
      return 1;
    }
  }
  report("jiv-agents test-run run-admit, agent cargo with a free slot, vs state-root plus one slot acquisition (goal <= 3x)",
         summarize(door_us), plus(summarize(start_us), summarize(acquire_us)));
  ::kill(cargo, SIGKILL);
  ::waitpid(cargo, nullptr, 0);
  fs::remove_all(scratch);
  return 0;
}
