// `jiv-agents status` against a daemon whose backlog drive waits on a fan-out
// lookup that does not answer, beside the same request against a daemon whose
// drive has nothing to wait for: the drive's waits sit on the blocking pool, so
// they must never slow the daemon's answers.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace jiv::bench;

namespace {

std::vector<fs::path> g_homes;

void stop_daemons() {
  for (const auto& home : g_homes) {
    std::ifstream f(home / ".jiv" / "agents" / "supervisor.sock.lock");
    long pid = 0;
    if (f >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// Points this process (and the programs it starts) at `home`, with or without the stalled lookup.
void use_home(const fs::path& home, bool stalled, const fs::path& fake) {
  point_home_at(home.string());
  if (stalled) {
    ::setenv("JIV_BIN", t::fake_bin("jiv").c_str(), 1);
    ::setenv("JIV_FAKE_DIR", fake.c_str(), 1);
    // Long past the run, short enough that the stand-in ends by itself once its daemon is gone.
    ::setenv("FAKE_JIV_SINKS_DELAY_MS", "15000", 1);
  } else {
    ::unsetenv("JIV_BIN");
    ::unsetenv("JIV_FAKE_DIR");
    ::unsetenv("FAKE_JIV_SINKS_DELAY_MS");
  }
}

}  // namespace

int main() {
  own_the_daemons();
  const std::string agents = bin_dir() + "/jiv-agents";
  ::setenv("JIV_AGENTS_DAEMON_BIN", (bin_dir() + "/jiv-agents-daemon").c_str(), 1);
  const fs::path scratch = fs::path(scratch_dir()) / "drive-status";
  fs::remove_all(scratch);
  const fs::path idle = scratch / "idle", stalled = scratch / "stalled", fake = scratch / "fake";
  g_homes = {idle, stalled};
  std::atexit(stop_daemons);
  const std::vector<std::string> start{agents, "list", "--json", "--no-discovered"};
  use_home(idle, false, fake);
  (void)time_command(start, 1);
  use_home(stalled, true, fake);
  (void)time_command(start, 1);
  // The stalled daemon's first supervisor pass is now waiting on its lookup.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<double> on_idle, on_stalled;
  const int rounds_n = rounds(6);
  for (int r = 0; r < rounds_n; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool stalled_side = (side == 0) == (r % 2 == 0);
      use_home(stalled_side ? stalled : idle, stalled_side, fake);
      auto s = time_command({agents, "status"}, rounds(10));
      (stalled_side ? on_stalled : on_idle).push_back(s.p50);
    }
  }
  report("jiv-agents status, drive waiting on a stalled fan-out lookup vs an idle drive (goal at most 1.2x)",
         summarize(on_stalled), summarize(on_idle));
  stop_daemons();
  fs::remove_all(scratch);
  return 0;
}
