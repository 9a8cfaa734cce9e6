// Cost of one one-shot agy spawn through jiv-agents (the spawn road, the trusted
// folder, the turn with its run log and watchdog) beside running the agy stand-in
// directly with the same command line, and beside the stand-in plus the spawn
// road's fixed cost.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  const std::string bins = std::filesystem::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string fakes = std::filesystem::path(bins + "/../fakes/bin").lexically_normal().string();
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/agy_turn_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work'").c_str());
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_SPAWN_GATE", "0", 1);
  setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
  setenv("CI", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "JIV_CONFIG", "JIV_BIN",
                        "JIV_PY", "JIV_WORKER_ADD_DIRS"})
    unsetenv(v);
  const std::string work = home + "/work";
  if (::chdir(work.c_str()) != 0) return 1;
  const std::string probe = "'" + agents + "' spawn w -H agy --substrate headless --here hi >/dev/null 2>&1";
  if (int rc = std::system(probe.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_agy_turn: a one-shot agy spawn failed (status %d)\n", rc);
    return 1;
  }
  auto turn = time_command({agents, "spawn", "w", "-H", "agy", "--substrate", "headless", "--here", "hi"}, 30);
  auto direct = time_command({fakes + "/agy", "--print-timeout", "5m", "--add-dir", work,
                              "--dangerously-skip-permissions", "-p", "[from: jiv]\n\nhi"},
                             30);
  report("one-shot agy spawn through jiv-agents vs the stand-in run directly", turn, direct);
  // The spawn road up to the driver, ending at its name check before any child starts.
  auto road = time_command({agents, "spawn", "0123abcd", "-H", "agy", "--substrate", "headless", "--here", "hi"}, 30);
  report_one("fixed start-up: the agy spawn road to the driver (a refused name)", road);
  report("one-shot agy spawn vs the stand-in plus the spawn road (goal <= 1.2x)", turn, plus(direct, road));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
