// One mission drain tick of 20 members against the `jiv` stand-in, beside a
// floor that starts the same 20 bounded advance children one after another and
// appends the same tick row: what the tick adds to the processes and the
// durable write it cannot avoid.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "daemon/active_backlog/drive.h"
#include "loops/runtime/dispatch.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace jiv;
namespace ab = jiv::active_backlog::drive;

namespace {

constexpr int kMembers = 20;
constexpr int kRounds = 7;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path root = fs::path(bench::scratch_dir()) / "drive-tick";
  fs::remove_all(root);
  bench::point_home_at((root / "home").string());
  const fs::path fake = root / "fake";
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  t::EnvScope env({{"JIV_AGENTS_HOME", (root / "home" / ".jiv" / "agents").string()},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", fake.string()}});
  // Every member's advance reports one child it skipped: the tick reads and folds
  // a receipt per member and writes its one row.
  t::write_file(fake / "answers" / "advance",
                R"({"children":[{"node_id":"ab-0001","decision":"skipped","reason":"claimed"}]})");
  ab::DrainConfig config;
  config.cwd = repo.string();
  config.jiv_program = "jiv";
  config.mission_label = "ep-1";
  config.project = "proj";
  config.scope = "Alpha";
  config.interval_seconds = 300;
  config.failure_limit = 3;
  for (int i = 0; i < kMembers; ++i) config.members.push_back({"p" + std::to_string(i), false});
  const auto journal = ab::journal_for(repo);
  const auto provenance = ab::spawn_provenance_env(config, "active-backlog");

  std::vector<double> ticks, floors;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : config.members) {
      auto cmd = loop_dispatch::jiv_cmd(config.jiv_program);
      cmd.args = {"backlog", "advance", "--loose", "--project", m.id, "--source", "ab", "--json"};
      cmd.cwd = repo;
      for (const auto& [k, v] : provenance) cmd.env[k] = v;
      (void)bounded_cmd::output_with_timeout_result(std::move(cmd), config.advance_timeout_seconds);
    }
    (void)journal.append_readout_row("control_plane_tick", ab::drive_tick_data(0, std::string("claimed"), "floor", 300));
    floors.push_back(ms_since(t0));

    ab::CircuitBreaker breaker = ab::CircuitBreaker::with_limit(3);
    std::vector<ab::PendingDispatch> pending;
    t0 = std::chrono::steady_clock::now();
    (void)ab::mission_drain_tick(config, breaker, pending, journal);
    ticks.push_back(ms_since(t0));
  }
  std::sort(ticks.begin(), ticks.end());
  std::sort(floors.begin(), floors.end());
  const double tk = ticks[kRounds / 2], fl = floors[kRounds / 2];
  std::printf("mission drain tick, %d members through the jiv stand-in: %.1f ms; the %d advance children and the "
              "row alone: %.1f ms; %.2fx (goal at most 1.3x)\n",
              kMembers, tk, kMembers, fl, tk / fl);
  fs::remove_all(root);
  return 0;
}
