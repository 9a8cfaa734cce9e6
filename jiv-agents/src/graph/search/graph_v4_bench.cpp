// The one-time v3 to v4 rebuild of graph.db and node search, at 10,000 nodes:
//  - the rebuild (snapshot, rename, create, copy, foreign-key check, index
//    fill, commit) beside one plain full copy of the same v3 file (VACUUM INTO);
//  - a two-word search (read connection, index query, raw-row query) beside
//    the raw FTS5 statement on a fresh read-only connection.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/db/schema_v4_migrate.h"
#include "graph/search/search.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_v3_fixture.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
using jiv::bench::report;
using jiv::bench::time_calls;

namespace {

constexpr int kNodes = 10000;

void die(const std::string& what) {
  std::fprintf(stderr, "graph_v4_bench: %s\n", what.c_str());
  std::exit(1);
}

const char* const kWords[] = {"parser", "socket", "ledger", "render", "cache", "daemon", "widget", "queue"};

// A v3 file with `n` nodes, each with a comment and a session row.
fs::path build_v3(const fs::path& dir, int n) {
  fs::path db = dir / "v3-template.db";
  std::string fill = "BEGIN;\n";
  for (int i = 0; i < n; ++i) {
    fill += jiv::graph_v3::node_insert(
        i, fmt::format("Benchmark node {} {}", i, kWords[i % 8]),
        fmt::format("details about the {} and the {}", kWords[(i / 8) % 8], kWords[(i / 64) % 8]),
        R"({"child_lists_present":["comments","sessions"]})");
    fill += fmt::format(
        "INSERT INTO comments (node_id, seq, created_at, body) VALUES ('ab-{0:04d}', 0, '2026-01-02T00:00:00Z', "
        "'note {0}');\n"
        "INSERT INTO sessions (node_id, seq, phase, harness, session_id, started_at) VALUES ('ab-{0:04d}', 0, "
        "'execute', 'codex', 's-{1}', '2026-01-02T00:00:00Z');\n",
        i, i % 300);
  }
  fill += "COMMIT;\n";
  if (std::string err = jiv::graph_v3::build(db, fill); !err.empty()) die(err);
  return db;
}

// A state root whose graph.db is a fresh copy of the template.
fs::path fresh_root(const fs::path& base, const fs::path& tmpl, int k) {
  fs::path root = base / fmt::format("run-{}", k);
  fs::remove_all(root);
  fs::create_directories(root / "db");
  fs::copy_file(tmpl, root / "db/graph.db");
  return root;
}

}  // namespace

int main() {
  fs::path base = fs::path(jiv::bench::scratch_dir()) / fmt::format("graph-v4-bench-{}", getpid());
  fs::remove_all(base);
  fs::create_directories(base);
  fs::path tmpl = build_v3(base, kNodes);
  const int runs = 5;

  // Every run's copy is made before the clock starts.
  std::vector<fs::path> roots;
  for (int i = 0; i < runs; ++i) roots.push_back(fresh_root(base, tmpl, i));
  int k = 0;
  auto rebuild = time_calls(
      [&] {
        const fs::path& root = roots[static_cast<size_t>(k++)];
        auto c = jiv::store_conn::open_write(root / "db/graph.db");
        if (!c) die(c.error().message());
        auto r = jiv::backlog::schema_v4_migrate::migrate_if_needed(*c, root / "db/graph.json");
        if (!r) die(r.error().message());
      },
      runs);
  int j = 0;
  auto copy = time_calls(
      [&] {
        auto c = jiv::store_conn::open_read(tmpl);
        if (!c) die(c.error().message());
        fs::path out = base / fmt::format("copy-{}.db", j++);
        if (auto r = c->run("VACUUM INTO ?1", out.string()); !r) die(r.error().message());
      },
      runs);
  report(fmt::format("v4 rebuild, {} nodes (beside one VACUUM INTO of the v3 file)", kNodes), rebuild, copy);

  // Search over a migrated graph: the full open path once, then timed reads.
  fs::path searched = fresh_root(base, tmpl, 999);
  fs::path graph = searched / "db/graph.json";
  setenv("JIV_STATE_DIR", searched.c_str(), 1);
  if (auto c = jiv::backlog::open(graph); !c) die(c.error().message());
  const int queries = 200;
  int q = 0;
  auto search = time_calls(
      [&] {
        auto ids = jiv::backlog::search::search(graph, fmt::format("{} {}", kWords[q % 8], kWords[(q + 3) % 8]));
        if (!ids || ids->empty()) die(ids ? "search found nothing" : ids.error().message());
        ++q;
      },
      queries);
  q = 0;
  auto raw = time_calls(
      [&] {
        auto c = jiv::store_conn::open_read(searched / "db/graph.db");
        if (!c) die(c.error().message());
        auto st = c->prepare("SELECT id FROM nodes_fts WHERE nodes_fts MATCH ?1 ORDER BY rank LIMIT -1");
        if (!st) die(st.error().message());
        st->bind(1, fmt::format("\"{}\" \"{}\"", kWords[q % 8], kWords[(q + 3) % 8]));
        int n = 0;
        for (;;) {
          auto more = st->step();
          if (!more) die(more.error().message());
          if (!*more) break;
          ++n;
        }
        if (n == 0) die("raw query found nothing");
        ++q;
      },
      queries);
  report(fmt::format("node search, {} nodes (beside the raw FTS5 query)", kNodes), search, raw);
  fs::remove_all(base);
  return 0;
}
