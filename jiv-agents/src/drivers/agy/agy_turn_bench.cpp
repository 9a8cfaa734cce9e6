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
  const TurnBench places = one_shot_turn_bench("agy_turn_bench", "work", {"JIV_WORKER_ADD_DIRS"});
  const std::string& agents = places.agents;
  const std::string& fakes = places.fakes;
  const std::string& scratch = places.scratch;
  const std::string& home = places.home;
  const std::string work = home + "/work";
  if (::chdir(work.c_str()) != 0) return 1;
  const std::string probe = "'" + agents + "' spawn w -H agy --substrate headless --here hi >/dev/null 2>&1";
  if (int rc = std::system(probe.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_agy_turn: a one-shot agy spawn failed (status %d)\n", rc);
    return 1;
  }
  // The three are taken in turn, so a change in the machine's load falls on all of them alike.
  // The road ends at the driver's name check, before any child starts.
  const auto timed =
      time_commands({{agents, "spawn", "w", "-H", "agy", "--substrate", "headless", "--here", "hi"},
                     {fakes + "/agy", "--print-timeout", "5m", "--add-dir", work, "--dangerously-skip-permissions",
                      "-p", "[from: jiv]\n\nhi"},
                     {agents, "spawn", "0123abcd", "-H", "agy", "--substrate", "headless", "--here", "hi"}},
                    30);
  const Stats& turn = timed[0];
  const Stats& direct = timed[1];
  const Stats& road = timed[2];
  report("one-shot agy spawn through jiv-agents vs the stand-in run directly", turn, direct);
  report_one("fixed start-up: the agy spawn road to the driver (a refused name)", road);
  report("one-shot agy spawn vs the stand-in plus the spawn road (goal <= 1.2x)", turn, plus(direct, road));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
