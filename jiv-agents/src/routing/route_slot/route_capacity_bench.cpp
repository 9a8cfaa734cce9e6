// The capacity reading of 20 lanes over 10 accounts from a provider runtime state
// file, as every spawn takes it (no usage refresh), beside reading and parsing the
// same file once with the JSON library. The reading parses the file once, reads
// the configuration once for the state root and the account records, and the
// proof files per harness; it should stay within a small multiple of one parse
// (goal: at most 2x).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_slot/route_capacity.h"

namespace {

namespace fs = std::filesystem;
using jiv::route_slot::Json;

constexpr double kNow = 1'800'000'000;

std::string runtime_state() {
  Json usage = Json::object(), health = Json::object();
  for (int a = 0; a < 10; ++a) {
    const std::string id = "acct" + std::to_string(a);
    usage[id] = Json{{"probed_at", kNow - 30 * a},
                     {"partial", false},
                     {"windows", Json::array({Json{{"label", "5h"}, {"used_pct", 9.5 * a}, {"resets_at", kNow + 3600}},
                                              Json{{"label", "7d"}, {"used_pct", 40}, {"resets_at", kNow + 86400}}})}};
    if (a % 3 == 0) health[id] = Json{{"rate_limited_until", kNow - 10}, {"last_error_at", kNow - 100}};
  }
  return Json{{"provider_health", health}, {"usage", usage}}.dump();
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path home = fs::path(scratch_dir()) / ("route-capacity-bench-" + std::to_string(::getpid()));
  point_home_at(home.string());
  const fs::path state = home / "runtime.json";
  fs::create_directories(home);
  std::ofstream(state) << runtime_state();
  ::setenv("JIV_RUNTIME_STATE_PATH", state.c_str(), 1);
  const char* harnesses[] = {"claude", "codex"};
  Json rows = Json::array();
  for (int i = 0; i < 20; ++i)
    rows.push_back(Json{{"name", "lane" + std::to_string(i)},
                        {"harness", harnesses[i % 2]},
                        {"model", "m" + std::to_string(i)},
                        {"account", "acct" + std::to_string(i % 10)}});
  const Json inventory = Json{{"rows", rows}};
  const Json first = jiv::route_slot::capacity(inventory, home, std::nullopt, kNow);
  if (first["claude"]["accounts"].size() != 5 || first["codex"]["accounts"].size() != 5) return 1;

  std::size_t sink = 0;
  auto parse_once = [&] {
    auto text = jiv::safe_read::read_regular(state, 16u << 20);
    if (text) sink += nlohmann::ordered_json::parse(*text).size();
  };
  auto read_once = [&] { sink += jiv::route_slot::capacity(inventory, home, std::nullopt, kNow).size(); };
  const auto timed = time_calls_in_turn({parse_once, read_once}, 300);
  report("route capacity, 20 lanes over 10 accounts, vs one JSON parse of the runtime state", timed[1], timed[0]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return sink == 0 ? 1 : 0;
}
