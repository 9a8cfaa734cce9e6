// The board verb builds its model once per call and sorts by keys computed
// once per row, so over a large graph it should cost little beyond its reads:
// a fresh `jiv-agents backlog board --json` on 20,000 nodes, beside a fresh
// process making only those reads (the rows, the "node:" claims). And graph.md
// over the same rows, beside one board model and one sort of every row.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/projections/board.h"
#include "backlog/projections/graph_md.h"
#include "base/testkit/bench_util.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"

namespace {

namespace fs = std::filesystem;
namespace p = jiv::backlog::projections;
using jiv::json_text::Json;

constexpr int kNodes = 20000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "projections bench: %s\n", what.c_str());
  std::exit(1);
}

// Exactly the reads the board verb has to make.
int floor_reads() {
  auto rows = p::live_rows(jiv::backlog::settings::graph_path());
  if (!rows || rows->size() != static_cast<std::size_t>(kNodes)) die("rows");
  if (!jiv::claims::list("node:", std::nullopt, false)) die("claims");
  return 0;
}

void seed(const fs::path& graph) {
  jiv::graph_store::Rows rows;
  for (int i = 0; i < kNodes; ++i) {
    Json r = Json::object();
    r["id"] = jiv::graph_bench::node_id(i);
    r["title"] = fmt::format("Node {} of the board, with a title of a dozen words or more", i);
    r["project"] = fmt::format("P{:02d}", i % 20);
    r["priority"] = fmt::format("p{}", i % 4);
    if (i % 50 == 0)
      r["type"] = "epic";
    else
      r["parent"] = jiv::graph_bench::node_id(i - i % 50);
    if (i % 7 == 3 && i > 3) r["blocked_by"] = Json::array({jiv::graph_bench::node_id(i - 2)});
    if (i % 11 == 0) r["completed_at"] = "2024-01-01T00:00:00Z";
    if (i % 13 == 1) r["status"] = "in_progress";
    rows.push_back(std::move(r));
  }
  jiv::graph_store::apply_defaults(rows, false);
  if (auto err = jiv::graph_bench::write(graph, rows)) die(*err);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc > 1 && std::string(argv[1]) == "--floor") return floor_reads();
  const fs::path root = jiv::graph_bench::state_root("projections-bench", true);
  point_home_at((root / "home").string());
  ::unsetenv("JIV_TRACKER_BACKEND");
  const fs::path graph = jiv::backlog::settings::graph_path();
  seed(graph);
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  auto t = time_commands({{agents, "backlog", "board", "--json"}, {self, "--floor"}}, rounds(10));
  report("jiv-agents backlog board --json on 20,000 nodes vs its reads in a fresh process (goal <= 1.5x)", t[0], t[1]);

  auto rows = p::live_rows(graph);
  if (!rows) die(rows.error());
  std::size_t sink = 0;
  auto m = time_calls_in_turn({[&] { sink += p::render_graph_md(*rows, false).size(); },
                               [&] {
                                 const p::Board board(*rows, {});
                                 std::vector<const Json*> all;
                                 for (const Json& r : *rows) all.push_back(&r);
                                 board.sort(all);
                                 sink += all.size();
                               }},
                              rounds(5));
  report("render_graph_md of 20,000 rows vs one Board::new plus one Board::sort of all rows (goal <= 2x)", m[0], m[1]);
  if (sink == 0) die("nothing rendered");
  fs::remove_all(root);
  return 0;
}
