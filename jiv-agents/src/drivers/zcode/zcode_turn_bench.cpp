// Cost of one headless zcode spawn through jiv-agents (the spawn road, the turn
// with its run log and watchdog, the row written, the journal) beside running the
// zcode stand-in directly with the same command line, and beside the stand-in
// plus the spawn road's fixed cost. Each spawn takes a new name, so both sides run
// under one shell that names it. The floor line adds what the spawn must make
// durable once its turn is done: its row and journal line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/job_state.h"
#include "drivers/zcode/zcode_ask.h"
#include "home/paths/paths.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"

namespace {

// The spawn's durable writes: the agent's row in the registry, shaped as the
// spawn shapes it, and its journal line, through the same store calls the
// spawn makes. A write that does not land ends the run: a refused row would be
// timed as if it were written.
void durable_writes(const jiv::paths::AgentsHome& agents_home, const std::string& name) {
  const std::string sid = "sess_" + name;
  auto row = jiv::zcode_ask::spawned_row(sid, name, std::filesystem::current_path().string(),
                                         (agents_home.path() / "agents" / "logs" / (name + ".jsonl")).string());
  auto added = jiv::state::update_registry(agents_home.registry_json(), [&](jiv::state::Registry& r) {
    r.agents.push_back(row);
    return true;
  });
  if (!added || !*added) {
    std::fprintf(stderr, "bench_zcode_turn: the floor's registry write did not land: %s\n",
                 added ? "not added" : added.error().message().c_str());
    std::exit(1);
  }
  jiv::claude_ask::emit_event(agents_home.events_jsonl(), "agent_ask_done",
                              {{"stage", "dispatch"}, {"name", name}, {"provider", "zcode"}, {"session_id", sid}});
}

}  // namespace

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
  // The three are taken in turn, so a change in the machine's load falls on all of them alike.
  const auto timed = time_commands(
      {{"/bin/sh", "-c", spawn},
       {"/bin/sh", "-c",
        "exec '" + fakes + "/zcode' --prompt=hi --mode yolo --output-format stream-json >/dev/null 2>&1"},
       {"/bin/sh", "-c",
        "exec '" + agents + "' spawn 0123abcd -H zcode --substrate headless --here hi >/dev/null 2>&1"}},
      30);
  const Stats& turn = timed[0];
  const Stats& direct = timed[1];
  const Stats& road = timed[2];
  report("headless zcode spawn through jiv-agents vs the stand-in run directly", turn, direct);
  report_one("fixed start-up: the zcode spawn road to the driver (a refused name)", road);
  report("headless zcode spawn vs the stand-in plus the spawn road (goal <= 1.2x)", turn, plus(direct, road));
  // What the spawn must make durable once its turn is done and the road does
  // not: the agent's row in the registry and its journal line, written here
  // through the same store calls.
  const auto agents_home = jiv::paths::AgentsHome::from_env();
  int floor_rows = 0;
  auto durable = time_calls([&] { durable_writes(agents_home, "floor-" + std::to_string(floor_rows++)); }, 30);
  report_one("the spawn's durable writes: its registry row and journal line, made in this process", durable);
  report("headless zcode spawn vs the stand-in plus the spawn road plus those writes (the floor, printed)", turn,
         plus(plus(direct, road), durable));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
