// One machine sample over a census of 5,000 processes, beside the floor the
// sample cannot avoid: the same census read and one live-row read of the same
// registry. The summaries are single passes with hash maps, so the sample
// should cost little more than the floor.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "daemon/machine_watch/probe.h"
#include "fleet/census/census_verb.h"
#include "spawn/gate/axes.h"

namespace fs = std::filesystem;
using namespace jiv::bench;

namespace {

// A `ps` listing of `n` processes: a few hundred program names under a few
// hundred parents, some compilers, test binaries and mux servers among them.
std::string ps_listing(int n) {
  std::string out = "  PID  PPID STAT     ELAPSED %CPU   RSS COMMAND\n";
  for (int i = 0; i < n; ++i) {
    const int pid = 1000 + i;
    const int ppid = i < 300 ? 1 : 1000 + (i * 7) % 300;
    std::string command;
    switch (i % 10) {
      case 0: command = fmt::format("/usr/bin/rustc --crate-name c{} --edition 2021", i); break;
      case 1: command = fmt::format("/work/target/debug/deps/core_{}-0123456789abcdef --test-threads 1", i % 40); break;
      case 2: command = fmt::format("python3 -m pytest tests/t{}.py", i % 30); break;
      case 3:
        // A machine runs a few dozen mux servers, not hundreds.
        command = i % 250 == 3 ? fmt::format("/usr/local/bin/jiv --server /tmp/mux-bench/s{}.sock", i % 7)
                               : fmt::format("/bin/zsh -l -c job{}", i);
        break;
      default: command = fmt::format("/opt/tools/bin/tool{} --flag value{} --other", i % 200, i); break;
    }
    out += fmt::format("{} {} {} 01:02:03 {}.{} {} {}\n", pid, ppid, i % 13 == 0 ? "R" : "S", i % 97, i % 10, 1000 + i,
                       command);
  }
  return out;
}

void write_registry(const fs::path& path, int rows) {
  fs::create_directories(path.parent_path());
  jiv::json_text::Json agents = jiv::json_text::Json::array();
  const auto me = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < rows; ++i) {
    jiv::json_text::Json r{{"name", fmt::format("agent-{}", i)}, {"cwd", "/w"}, {"harness", "codex"},
                           {"status", i % 3 ? "busy" : "failed"}, {"substrate", "pane"}, {"pid", me}};
    if (i % 5 == 0) r["role_level"] = 1;
    agents.push_back(std::move(r));
  }
  std::ofstream(path) << jiv::json_text::Json{{"schema_version", 40}, {"agents", agents}}.dump();
}

}  // namespace

int main() {
  const int processes = 5000;
  const fs::path root = fs::path(scratch_dir()) / fmt::format("machine-probe-bench-{}", getpid());
  fs::remove_all(root);
  const auto home = jiv::paths::AgentsHome::at(root / "agents");
  write_registry(home.path() / "registry.json", 60);
  const std::string listing = ps_listing(processes);

  jiv::machine_sample::probe::Sources sources;
  sources.census = [&] { return jiv::census::components::parse_ps_table(listing).rows; };
  sources.run = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
  sources.cpu_ticks = [] { return std::optional<jiv::machine_sample::probe::CpuTicks>({1600, 450, 9400}); };
  sources.cores = [] { return std::optional<double>(8.0); };
  const jiv::machine_sample::probe::CpuTicks previous{1000, 300, 9000};

  std::size_t names = 0, floor_rows = 0;
  // One untimed sample first: the first use of the host readers is not what a tick pays.
  (void)jiv::machine_sample::probe::read(home, previous, sources);
  auto stats = time_calls_in_turn(
      {[&] {
         auto s = jiv::machine_sample::probe::read(home, previous, sources);
         names = s.top_names ? s.top_names->size() : 0;
       },
       [&] {
         auto rows = jiv::census::components::parse_ps_table(listing).rows;
         std::vector<std::string> notes;
         floor_rows = rows.size() + jiv::spawn_gate::live_rows(home.path() / "registry.json", notes).size();
       }},
      short_run() ? 20 : 200);
  report(fmt::format("machine_sample::probe::read of {} processes ({} top names) vs the census read and live rows ({})",
                     processes, names, floor_rows),
         stats[0], stats[1]);
  fs::remove_all(root);
  return 0;
}
