// One route-slot resolution as a spawn asks for it, with every input given (20
// lanes over 20 declared rows, 100 inventory rows, capacity, caps and policy), run
// as the program beside `jiv-agents version` the same number of times in turn.
// The walk itself should be negligible beside the program's start-up (goal: at
// most 1.5x).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

Json request() {
  Json rows = Json::object(), lanes = Json::array(), inventory = Json::array();
  Json accounts = Json::object(), sources = Json::object(), evidence = Json::object(), resets = Json::object();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "lane" + std::to_string(i), account = "acct" + std::to_string(i);
    rows[name] = Json{{"harness", "claude"}, {"model", "m" + std::to_string(i)}, {"account", account}};
    lanes.push_back(name);
    // Every lane but the last is exhausted, so the walk passes every gate of every lane.
    accounts[account] = i == 19 ? "ok" : "exhausted";
    sources[account] = "window";
    evidence[account] = "ok";
    resets[account] = 4102444800.0 + i;
  }
  const char* bands[] = {"low", "medium", "high", "max"};
  for (int i = 0; i < 100; ++i)
    inventory.push_back(Json{{"name", "row" + std::to_string(i)},
                             {"harness", i % 2 ? "claude" : "gemini"},
                             {"model", "model" + std::to_string(i)},
                             {"band", bands[i % 4]},
                             {"percentile", i / 100.0}});
  return Json{{"rung_base", "agents.profiles.target"},
              {"declared_rows", rows},
              {"policy", Json{{"enforce_inventory", false}, {"operator_access", "local"}}},
              {"slot_by_verb", Json{{"target", Json{{"rung_base", "agents.profiles.target"}, {"lanes_raw", lanes}}}}},
              {"profile", Json{{"on_exhausted", "queue"}}},
              {"lanes_raw", lanes},
              {"capacity", Json{{"claude", Json{{"state", "ok"},
                                                {"window", "window"},
                                                {"accounts", accounts},
                                                {"sources", sources},
                                                {"evidence", evidence},
                                                {"resets", resets}}}}},
              {"thread_seatable", Json{{"claude", true}, {"gemini", true}}},
              {"harness_installed", Json{{"claude", true}, {"gemini", true}}},
              {"effort_ok", Json{{"claude", Json{{"high", true}}}}},
              {"account_record_vendors", Json::object()},
              {"vendor_caps", Json::object()},
              {"vendor_counts", Json::object()},
              {"utc_now_hour", 12},
              {"inventory", Json{{"declared", true}, {"rows", inventory}}}};
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path home = fs::path(scratch_dir()) / ("route-slot-bench-" + std::to_string(::getpid()));
  point_home_at(home.string());
  fs::create_directories(home);
  const fs::path payload = home / "request.json";
  std::ofstream(payload) << jiv::json_text::compact_dumps(request());
  ::setenv("JIV_RUNTIME_STATE_PATH", (home / "missing-runtime.json").c_str(), 1);
  const std::string program = bin_dir() + "/jiv-agents";
  const auto timed = time_commands({{program, "version"}, {program, "route-slot", payload.string()}}, 200);
  report("route-slot, 20 lanes and 100 inventory rows, vs jiv-agents version", timed[1], timed[0]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
