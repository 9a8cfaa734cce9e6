// Cost of one headless zcode spawn through jiv-agents (the spawn road, the turn
// with its run log and watchdog, the row written, the journal) beside running the
// zcode stand-in directly with the same command line, and beside the stand-in
// plus the spawn road's fixed cost. Each spawn takes a new name, so both sides run
// under one shell that names it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  const TurnBench places = one_shot_turn_bench("zcode_turn_bench", "work");
  const std::string& agents = places.agents;
  const std::string& fakes = places.fakes;
  const std::string& scratch = places.scratch;
  const std::string& home = places.home;
  if (::chdir((home + "/work").c_str()) != 0) return 1;
  const std::string spawn =
      "exec '" + agents + "' spawn \"z$$\" -H zcode --substrate headless --here hi >/dev/null 2>&1";
  if (int rc = std::system(spawn.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_zcode_turn: a headless zcode spawn failed (status %d)\n", rc);
    return 1;
  }
  auto turn = time_command({"/bin/sh", "-c", spawn}, 30);
  auto direct = time_command({"/bin/sh", "-c",
                              "exec '" + fakes +
                                  "/zcode' --prompt=hi --mode yolo --output-format stream-json >/dev/null 2>&1"},
                             30);
  report("headless zcode spawn through jiv-agents vs the stand-in run directly", turn, direct);
  auto road = time_command(
      {"/bin/sh", "-c",
       "exec '" + agents + "' spawn 0123abcd -H zcode --substrate headless --here hi >/dev/null 2>&1"},
      30);
  report_one("fixed start-up: the zcode spawn road to the driver (a refused name)", road);
  report("headless zcode spawn vs the stand-in plus the spawn road (goal <= 1.2x)", turn, plus(direct, road));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
