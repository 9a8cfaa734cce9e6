// The process's export copy catching up with another connection's commit at
// 10,000 nodes (one node's title changed, as a foreign writer between two named
// writes does), beside reading every column of every row of the tables the
// export is built from once on a raw connection: the least any catch-up that
// looks at each stored row can cost.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/testkit/bench_util.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/testing/bench_graph.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

namespace {

constexpr int kNodes = 10000;
constexpr int kRuns = 15;

using jiv::graph_bench::node_id;

void die(const std::string& what) {
  std::fprintf(stderr, "export_cache_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path seed() {
  fs::path graph = jiv::graph_bench::state_root(fmt::format("export-cache-bench-{}", getpid()), true) / "graph.json";
  if (auto failed = jiv::graph_bench::write(graph, jiv::graph_bench::rows(kNodes, {.sessions = true}))) die(*failed);
  return graph;
}

// Another connection's commit: one node's title.
void foreign_commit(const fs::path& graph, int n) {
  auto conn = jiv::backlog::open_connection(graph);
  if (!conn) die(conn.error().message());
  if (!conn->run("UPDATE nodes SET title = ?1, version = version + 1 WHERE id = ?2", fmt::format("Retitled {}", n),
                 node_id(1 + (n * 97) % (kNodes - 2))))
    die("foreign commit");
}

const char* const kTables[] = {"nodes",     "node_dispatch",        "node_provenance", "supersessions", "sessions",
                               "comments",  "encounters",           "findings",        "pull_requests", "node_costs",
                               "relations", "relations_unresolved", "nodes_raw"};

// Every column of every row, read once as the value it holds.
void read_every_row(jiv::store_conn::Conn& conn) {
  std::size_t bytes = 0;
  for (const char* t : kTables) {
    auto st = conn.prepare(fmt::format("SELECT rowid, * FROM {}", t));
    if (!st) die(st.error().message());
    for (;;) {
      auto more = st->step();
      if (!more) die(more.error().message());
      if (!*more) break;
      for (int c = 0; c < st->columns(); ++c) switch (st->type(c)) {
          case SQLITE_INTEGER:
            bytes += static_cast<std::size_t>(st->col_int(c) & 1) + 8;
            break;
          case SQLITE_FLOAT:
            bytes += st->col_double(c) > 0 ? 8 : 9;
            break;
          case SQLITE_NULL:
            break;
          default:
            bytes += st->col_view(c).size();
        }
    }
  }
  if (bytes == 0) die("read nothing");
}

template <typename F>
double micros_of(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  fs::path graph = seed();
  auto conn = jiv::backlog::read_connection(graph);
  if (!conn) die(conn.error().message());
  // The first two reads from the tables make the process keep its copy.
  for (int i = 0; i < 2; ++i)
    if (!jiv::backlog::export_shared(*conn)) die("export");
  std::vector<double> caught, raw;
  for (int i = 0; i < kRuns; ++i) {
    foreign_commit(graph, i);
    const auto before = jiv::backlog::export_cache::stats().caught_up;
    caught.push_back(micros_of([&] {
      if (!jiv::backlog::export_shared(*conn)) die("export");
    }));
    if (jiv::backlog::export_cache::stats().caught_up != before + 1) die("the copy did not catch up");
    raw.push_back(micros_of([&] { read_every_row(*conn); }));
  }
  jiv::bench::report(fmt::format("catch-up with another connection's commit, {} nodes", kNodes),
                     jiv::bench::summarize(caught), jiv::bench::summarize(raw));
  fs::remove_all(graph.parent_path());
  return 0;
}
