// Cost of one one-shot Gemini spawn through jiv-agents (the spawn road, the agent
// lock, the turn with its run log and watchdog, the row written and torn down, the
// journal) beside running the gemini stand-in directly with the same turn, beside
// the stand-in plus the spawn road's fixed cost, and beside those plus the durable
// writes the turn must make once its road is behind it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "os/atomic_file/atomic_file.h"
#include "store/store_conn/store_conn.h"

int main() {
  using namespace jiv::bench;
  const TurnBench places = one_shot_turn_bench("gemini_turn_bench", "work/.jiv", {"GEMINI_SESSION_ID", "GEMINI_SANDBOX"});
  const std::string& agents = places.agents;
  const std::string& fakes = places.fakes;
  const std::string& scratch = places.scratch;
  const std::string& home = places.home;
  if (::chdir((home + "/work").c_str()) != 0) return 1;
  std::system("printf '[agents.gemini]\\nheadless_yolo = true\\n' > .jiv/config.toml");

  const std::string probe = "'" + agents + "' spawn w -H gemini --substrate headless --here hi >/dev/null 2>&1";
  if (int rc = std::system(probe.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_gemini_turn: a one-shot Gemini spawn failed (status %d)\n", rc);
    return 1;
  }
  auto turn = time_command({agents, "spawn", "w", "-H", "gemini", "--substrate", "headless", "--here", "hi"}, 30);
  auto direct = time_command(
      {fakes + "/gemini", "--skip-trust", "-p", "[from: jiv]\n\nhi", "--output-format", "json", "--yolo"}, 30);
  report("one-shot gemini spawn through jiv-agents vs the stand-in run directly", turn, direct);
  // The spawn road up to the driver, ending at the driver's name check before any
  // child starts: the fixed cost the turn adds the stand-in's run to.
  auto road =
      time_command({agents, "spawn", "0123abcd", "-H", "gemini", "--substrate", "headless", "--here", "hi"}, 30);
  report_one("fixed start-up: the gemini spawn road to the driver (a refused name)", road);
  // What no speed-up may remove: each durable write the turn makes beyond its road,
  // synced as the stores sync it. Two journal appends (the reply; the row's
  // removal with its accounting, in one commit), the registry's add and teardown
  // of the row and the identity projection are five commits; the reap receipt is
  // replaced twice.
  const std::string floor_dir = scratch + "/floor";
  auto store = jiv::store_conn::open_write(floor_dir + "/floor.db");
  if (!store || !store->exec("CREATE TABLE IF NOT EXISTS t(x)")) {
    std::fprintf(stderr, "bench_gemini_turn: the floor store could not be opened\n");
    return 1;
  }
  auto durable = time_calls(
      [&] {
        for (int i = 0; i < 5; ++i) (void)store->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT;");
        for (int i = 0; i < 2; ++i) (void)jiv::atomic_file::write_file_atomic(floor_dir + "/receipt.json", "{}");
      },
      30);
  report_one("floor: the durable writes of a one-shot gemini turn beyond its road (5 commits, 2 file replacements)",
             durable);
  report("one-shot gemini spawn vs the stand-in plus the spawn road (goal <= 1.25x)", turn, plus(direct, road));
  // The goal's floor in the goal's own terms: how far above the stand-in plus
  // the road the durable writes alone put any turn.
  report("floor of the goal: the stand-in, the spawn road and the turn's durable writes vs the stand-in plus the "
         "spawn road",
         plus(plus(direct, road), durable), plus(direct, road));
  report("one-shot gemini spawn vs the stand-in, the spawn road and the turn's durable writes", turn,
         plus(plus(direct, road), durable));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
