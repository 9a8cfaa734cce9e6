// Cost of `jiv-agents backlog add` in a fresh process filing into a backlog of
// 5,000 nodes, beside a fresh process that does the store work one filing
// cannot do without and no more: one version read, one read of every row, one
// locked mutation of those rows with the new row appended, one more read of
// every row (the similar-node warning's) and the read-back of the new id, then
// the fast verb `state-root` for jiv-agents' own start. The ratio is what
// filing pays above the store: the checks, minting and its tombstone, the
// provenance and registry reads, the repository root, and tokenising and
// scoring every row for the warning.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "backlog/create/create_node.h"
#include "base/testkit/bench_util.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace graph_store = jiv::graph_store;

constexpr int kNodes = 5000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "create_node bench: %s\n", what.c_str());
  std::exit(1);
}

// The store work of one filing, done directly.
void store_work() {
  const fs::path graph = jiv::backlog::settings::graph_path();
  auto version = jiv::backlog::version(graph);
  if (!version) fail("version read failed");
  auto rows = graph_store::read_rows(graph);
  if (!rows) fail(rows.error().message());
  jiv::backlog::create_cli::RecordInputs in;
  in.id = fmt::format("ab-{:08x}", static_cast<unsigned>(::getpid()) * 2654435761u);
  in.title = "Floor filing of the benchmark";
  in.type = "feature";
  in.cwd = fs::current_path().string();
  in.priority = "p2";
  in.difficulty = "low";
  in.domain = "code";
  in.now = "2026-01-01T00:00:00+00:00";
  in.source_kind = "organic";
  in.request_origin = "unknown";
  graph_store::MutateRequest req;
  req.rows = std::move(*rows);
  req.rows.push_back(jiv::backlog::create_cli::node_record(in));
  req.expected_version = std::move(*version);
  auto wrote = graph_store::locked_mutate_with_hook(graph, std::move(req), std::chrono::seconds(10), nullptr);
  if (!wrote) fail(wrote.error().message());
  auto again = graph_store::read_rows(graph);
  if (!again) fail(again.error().message());
  jiv::backlog::RowQuery q;
  q.include_archived = true;
  q.filter.id_in = std::vector<std::string>{in.id};
  auto back = jiv::backlog::read_entries_where_defaulted(graph, q, jiv::backlog::RowReadMode::Normal);
  if (!back || back->size() != 1) fail("read-back failed");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const fs::path scratch = fs::absolute(scratch_dir()) / "create_node_bench";
  if (argc == 2 && std::string(argv[1]) == "--add") {
    execl(agents.c_str(), agents.c_str(), "backlog", "add", "Bench filing of one node", "--difficulty", "low",
          static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--floor") {
    store_work();
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home" / "work");
  // The timed runs start in the filing's own directory, so they find the programs by absolute path.
  ::setenv("JIV_BIN_DIR", agents.substr(0, agents.rfind('/')).c_str(), 1);
  point_home_at((scratch / "home").string());
  // A harness session with no registry row of its own, as most filings come from;
  // the filing looks for its row.
  for (const char* v : {"CODEX_THREAD_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
                        "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_TRACKER_BACKEND", "JIV_AGENT_SELF"})
    ::unsetenv(v);
  ::setenv("CLAUDE_CODE_SESSION_ID", "bench-session", 1);
  ::setenv("GIT_CEILING_DIRECTORIES", scratch.c_str(), 1);
  fs::current_path(scratch / "home" / "work");
  if (auto err = jiv::graph_bench::write(jiv::backlog::settings::graph_path(), jiv::graph_bench::rows(kNodes, {})))
    fail(*err);
  const std::string self = self_exe();
  auto t = time_commands({{self, "--add"}, {self, "--floor"}}, 30);
  report(fmt::format("backlog add into {} nodes vs its store work (version, rows, locked write, rows, read-back) plus "
                     "state-root (goal <= 1.3x)",
                     kNodes),
         t[0], t[1]);
  fs::current_path(scratch.parent_path());
  fs::remove_all(scratch);
  return 0;
}
