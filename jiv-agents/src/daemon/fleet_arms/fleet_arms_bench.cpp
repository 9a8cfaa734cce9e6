// One fleet arms tick with every gate shut (each arm's run still in flight),
// beside a floor doing what a tick may do per step (one mutex section, one
// atomic exchange, one path copy) for each of the tick's 30 steps. The tick
// runs on the loop that serves the supervisor socket. Goal: at most 3x.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "base/testkit/bench_util.h"
#include "daemon/fleet_arms/fleet_arms.h"

namespace fs = std::filesystem;
using namespace jiv;

int main() {
  const fs::path home = fs::path(bench::scratch_dir()) / "fleet-arms-bench" / "agents";
  auto ctx = std::make_shared<const daemon::Ctx>(daemon::Ctx{std::nullopt, paths::AgentsHome::at(home),
                                                             daemon::Emitter{home / "events.jsonl", "daemon"}, {},
                                                             std::nullopt, {}, {}});
  std::vector<daemon::Arm> arms = daemon::fleet_arm_table();
  for (auto& a : arms) a.run = [](const daemon::Ctx&) {};
  const auto t0 = std::chrono::steady_clock::now();
  daemon::FleetArms set(daemon::DaemonOptions{}, arms, t0 - std::chrono::hours(1));
  // The first tick starts every arm; its jobs are held, so each flag stays set.
  std::vector<std::function<void()>> held;
  set.tick_at(t0, ctx, [&](std::function<void()> job) { held.push_back(std::move(job)); });
  std::size_t leaked = 0;
  auto count = [&](std::function<void()>) { ++leaked; };

  struct Step {
    std::mutex mu;
    std::atomic<bool> flag{true};
  };
  std::vector<Step> steps(30);
  fs::path sink;
  auto runs = bench::time_calls_in_turn(
      {[&] { set.tick_at(t0 + std::chrono::seconds(1), ctx, count); },
       [&] {
         for (auto& s : steps) {
           std::lock_guard lock(s.mu);
           if (!s.flag.exchange(true)) s.flag = false;
           sink = ctx->home.path();
         }
       }},
      bench::rounds(20000));
  bench::report("fleet arms tick, every gate shut, vs 30 mutex sections, swaps and path copies (goal <= 3x)", runs[0],
                runs[1]);
  if (leaked) return 1;
  return 0;
}
