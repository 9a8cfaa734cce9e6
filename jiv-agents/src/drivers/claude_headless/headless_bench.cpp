// Cost of one headless Claude turn through jiv-agents (the spawn entry, the gate
// bypass, the argument list, the environment, the bounded run and the pass-through)
// beside running the claude stand-in directly with the same print-mode turn, and
// the start-up of a trivial fast verb and of the spawn road itself, the fixed costs
// a turn pays before its child starts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  // Absolute: the turn runs in a working directory of its own.
  const std::string bins = std::filesystem::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string claude = std::filesystem::path(bins + "/../fakes/bin/claude").lexically_normal().string();
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/headless_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work'").c_str());
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_CLAUDE_BIN", claude.c_str(), 1);
  setenv("JIV_SPAWN_GATE", "0", 1);
  setenv("CI", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "CLAUDECODE",
                        "JIV_AGENT_SELF", "JIV_CONFIG", "JIV_BIN", "JIV_PY"})
    unsetenv(v);
  if (::chdir((home + "/work").c_str()) != 0) return 1;

  // A turn that fails would time the refusal, not the turn: prove one first.
  const std::string probe = "'" + agents + "' spawn w -H claude --substrate headless --here hi >/dev/null 2>&1";
  if (int rc = std::system(probe.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_headless: a headless turn failed (status %d)\n", rc);
    return 1;
  }
  auto turn = time_command({agents, "spawn", "w", "-H", "claude", "--substrate", "headless", "--here", "hi"}, 40);
  auto direct = time_command({claude, "-p", "--", "hi"}, 40);
  report("headless claude turn through jiv-agents vs the stand-in run directly", turn, direct);
  auto fast = time_command({agents, "state-root"}, 40);
  report_one("fixed start-up: trivial fast verb (state-root)", fast);
  // The spawn road up to the driver, ending at the driver's name check before any child
  // starts: the fixed cost of a spawn, which the turn adds the stand-in's run to.
  auto road =
      time_command({agents, "spawn", "0123abcd", "-H", "claude", "--substrate", "headless", "--here", "hi"}, 40);
  report_one("fixed start-up: the spawn road to the driver (a refused name)", road);
  report("headless turn vs stand-in plus the spawn road", turn, plus(direct, road));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
