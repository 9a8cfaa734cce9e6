// A dry `jiv-agents backlog maintain --no-validity --json` in a fresh process on
// a graph of 20,000 nodes (one in ten with sessions), beside its floor in the
// same run: `read_graph` of the same graph in a fresh process (this program
// started again with --floor: one strict row query and the status recompute).
// The detectors are linear passes over rows already read; goal at most 2x.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "backlog/maintenance/detectors.h"
#include "base/testkit/bench_util.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

bool seed(const fs::path& graph) {
  jiv::graph_store::Rows rows;
  for (int i = 0; i < 20000; ++i) {
    Json row = {{"id", fmt::format("ab-{:06x}", i + 0x100000)},
                {"title", fmt::format("node {} of the maintained graph", i)},
                {"status", i % 4 == 0 ? "idea" : (i % 4 == 1 ? "ready" : "done")},
                {"type", "task"},
                {"project", "proj"},
                {"priority", fmt::format("p{}", i % 4)},
                {"created_at", "2025-01-01T00:00:00Z"},
                {"touched_at", "2025-01-01T00:00:00Z"}};
    if (i % 10 == 0)
      row["sessions"] = Json::array({Json{{"session_id", fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", i)},
                                          {"phase", "execute"},
                                          {"harness", i % 20 == 0 ? "claude" : "codex"},
                                          {"started_at", "2025-01-01T00:00:00Z"},
                                          {"ended_at", "2025-01-01T01:00:00Z"}}});
    rows.push_back(std::move(row));
  }
  jiv::graph_store::apply_defaults(rows, false);
  jiv::graph_store::MutationStep step =
      [&](jiv::graph_store::Rows& all) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
    all = std::move(rows);
    return jiv::graph_store::StepAnswer::write;
  };
  return static_cast<bool>(jiv::graph_store::mutate_rows(graph, std::chrono::seconds(120), std::nullopt, nullptr, step));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--floor") == 0)
    return jiv::backlog::maintenance::read_graph(jiv::backlog::settings::graph_path()) ? 0 : 1;
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "maintain-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home");
  point_home_at((scratch / "home").string());
  ::unsetenv("JIV_TRACKER_BACKEND");
  if (!seed(jiv::backlog::settings::graph_path())) {
    std::fprintf(stderr, "maintain bench: could not seed the graph\n");
    return 1;
  }
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto t = time_commands({{agents, "backlog", "maintain", "--no-validity", "--json"}, {self, "--floor"}}, rounds(10));
  report("jiv-agents backlog maintain --no-validity --json on 20,000 nodes vs read_graph in a fresh process (goal <= 2x)",
         t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
