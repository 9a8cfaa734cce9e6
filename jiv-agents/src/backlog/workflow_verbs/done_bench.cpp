// Cost of `jiv-agents backlog done <id>` in a fresh process on a backlog of
// 5,000 nodes, closing a node with a completion note and no pull request or
// plan, beside a fresh process that does the store work a close cannot do
// without: one read of every row and one single-row write of the same
// completion fields. The ratio is what the verb pays above the store: its
// start, the word table, the roll-up, the claim look-up, the cascade walk, the
// projections, the claim release and the drive audit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"
#include "graph/writes/close.h"

namespace {

namespace fs = std::filesystem;
namespace graph_store = jiv::graph_store;
namespace wf = jiv::backlog::workflows;

constexpr int kNodes = 5000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "done bench: %s\n", what.c_str());
  std::exit(1);
}

std::string node_id(int i) { return fmt::format("ab-{:08x}", i); }

// Each timed run closes a node no run closed before: the next of a counter
// kept beside the store.
int next_index(const fs::path& counter) {
  int n = 0;
  if (std::ifstream in(counter); in) in >> n;
  std::ofstream(counter, std::ios::trunc) << n + 1;
  return n;
}

void floor_work(const std::string& id) {
  const fs::path graph = jiv::backlog::settings::graph_path();
  auto rows = graph_store::read_rows(graph);
  if (!rows) fail(rows.error().message());
  auto wrote = jiv::backlog::mutate_single_row(graph, "backlog_done", [&](graph_store::Rows& all)
                                                   -> jiv::Result<bool, jiv::backlog::DbError> {
    for (auto& r : all)
      if (graph_store::entry_id(r) == std::optional<std::string>(id)) {
        wf::apply_completion_fields(r, false);
        return true;
      }
    return false;
  });
  if (!wrote || !*wrote) fail("floor write failed");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const fs::path scratch = fs::absolute(scratch_dir()) / "done_bench";
  const fs::path counter = scratch / "next";
  if (argc == 2 && std::string(argv[1]) == "--done") {
    const std::string id = node_id(next_index(counter));
    execl(agents.c_str(), agents.c_str(), "backlog", "done", id.c_str(), static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--floor") {
    floor_work(node_id(next_index(counter)));
    return 0;
  }
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home" / "work");
  // The timed runs start in the close's own directory, so they find the programs by absolute path.
  ::setenv("JIV_BIN_DIR", fs::absolute(bin_dir()).c_str(), 1);
  point_home_at((scratch / "home").string());
  for (const char* v : {"CODEX_THREAD_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
                        "CLAUDE_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "JIV_NODE", "JIV_TRACKER_BACKEND",
                        "JIV_AGENT_SELF", "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CLAUDECODE_SESSION_ID"})
    ::unsetenv(v);
  ::setenv("GIT_CEILING_DIRECTORIES", scratch.c_str(), 1);
  fs::current_path(scratch / "home" / "work");
  // Loose nodes, so no close cascades into a parent and every run does the same work.
  graph_store::Rows rows;
  for (int i = 0; i < kNodes; ++i)
    rows.push_back(graph_store::Json{{"id", node_id(i)},
                                     {"title", fmt::format("Benchmark node {} of the backlog", i)},
                                     {"completion_note", "shipped by hand"}});
  graph_store::apply_defaults(rows, false);
  if (auto err = jiv::graph_bench::write(jiv::backlog::settings::graph_path(), rows)) fail(*err);
  const std::string self = self_exe();
  auto t = time_commands({{self, "--done"}, {self, "--floor"}}, 30);
  report(fmt::format("backlog done of one node in {} vs one read of every row and one single-row write of its "
                     "completion fields (goal <= 1.3x)",
                     kNodes),
         t[0], t[1]);
  fs::current_path(scratch.parent_path());
  fs::remove_all(scratch);
  return 0;
}
