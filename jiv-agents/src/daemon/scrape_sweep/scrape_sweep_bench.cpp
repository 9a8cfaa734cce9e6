// The screen sweep over 50 pane rows of one server against the `jiv` stand-in,
// beside reading the same 50 screens through the stand-in directly in the same
// run: what the sweep adds to the reads it cannot avoid (the registry read, the
// manifest, the pane list, the decisions and one commit).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "daemon/scrape_sweep/scrape_sweep.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace jiv;

namespace {

constexpr int kRows = 50;
constexpr int kRounds = 7;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path root = fs::path(bench::scratch_dir()) / "scrape-sweep";
  fs::remove_all(root);
  bench::point_home_at((root / "home").string());
  const fs::path home_dir = root / "agents";
  const fs::path fake = root / "fake";
  fs::create_directories(home_dir / "manifests");
  fs::create_directories(fake / "answers");
  t::EnvScope env({{"JIV_AGENTS_HOME", home_dir.string()},
                   {"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_FAKE_DIR", fake.string()}});
  t::write_file(home_dir / "manifests" / "probe.toml",
                "[[rule]]\nid = 'busy_word'\nstate = 'working'\npriority = 1\nregion = 'whole_recent'\n"
                "gate = { contains = 'WORKING' }\n");
  const auto home = paths::AgentsHome::at(home_dir);
  const daemon::Emitter emitter{home_dir / "events.jsonl", "daemon"};
  const std::string screen = std::string(1500, 'x') + "\nWORKING\n";
  std::string list = "[";
  for (int i = 1; i <= kRows; ++i) {
    list += (i > 1 ? "," : "") + std::string("{\"pane_id\":") + std::to_string(i) + "}";
    t::write_file(fake / "answers" / ("mux-pane-read-" + std::to_string(i)),
                  json_text::Json{{"text", screen}}.dump());
  }
  t::write_file(fake / "answers" / "mux-pane-ls", list + "]");
  auto w = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    for (int i = 1; i <= kRows; ++i) {
      state::RegistryEntry r;
      r.name = "agent-" + std::to_string(i);
      r.cwd = "/w";
      r.harness = "probe";
      r.log_path = "/w/" + r.name + ".log";
      r.status = state::AgentStatus::Busy;
      r.mux = state::MuxRef{"main", static_cast<uint64_t>(i)};
      reg.agents.push_back(r);
    }
  });
  if (!w) {
    std::fprintf(stderr, "registry: %s\n", w.error().message().c_str());
    return 1;
  }
  const std::string jiv = t::fake_bin("jiv").string();
  std::vector<double> sweeps, reads;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= kRows; ++i) (void)scrape::mux_pane_read(jiv, std::string("main"), i);
    reads.push_back(ms_since(t0));
    // Every report is made stale again so each sweep decides and commits all rows.
    (void)state::update_registry(home.registry_json(), [](state::Registry& reg) {
      for (auto& r : reg.agents)
        if (r.screen_state) r.screen_state->at = "2020-01-01T00:00:00Z";
    });
    t0 = std::chrono::steady_clock::now();
    scrape::scrape_sweep(home, emitter, false);
    sweeps.push_back(ms_since(t0));
  }
  std::sort(sweeps.begin(), sweeps.end());
  std::sort(reads.begin(), reads.end());
  const double s = sweeps[kRounds / 2], r = reads[kRounds / 2];
  std::printf("scrape sweep, %d pane rows through the jiv stand-in: %.1f ms; the %d screen reads alone: %.1f ms; "
              "%.2fx (goal at most 1.5x)\n",
              kRows, s, kRows, r, s / r);
  return 0;
}
