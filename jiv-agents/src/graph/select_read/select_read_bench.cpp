// select-read at 10,000 nodes. Its child is a stand-in for the backlog verbs that
// reads one node of the graph through `jiv-agents graph-get`, so the receipt's
// cost is set beside the raw SQLite statement that reads that node, and beside
// the same child run by the bounded runner alone (the cost of classifying its
// answer and building the receipt).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/select_read/select_read.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::bench::report;
using jiv::bench::time_calls;

namespace {

constexpr int kNodes = 10000;
constexpr int kRuns = 20;

fs::path graph() { return fs::path(jiv::env::var("JIV_STATE_DIR").value_or("")) / "graph.json"; }

void die(const std::string& what) {
  std::fprintf(stderr, "select_read_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path seed() {
  fs::path root = fs::path(jiv::bench::scratch_dir()) / fmt::format("select-read-bench-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  setenv("JIV_STATE_DIR", root.c_str(), 1);
  setenv("JIV_CLAIMS_ROOT", (root / "claims-root").c_str(), 1);
  Rows rows;
  for (int i = 0; i < kNodes; ++i) {
    Json r = Json::object();
    r["id"] = fmt::format("n-{:06x}", i);
    r["title"] = fmt::format("Benchmark node {}", i);
    r["details"] = "A node of the benchmark graph.";
    rows.push_back(std::move(r));
  }
  gs::apply_defaults(rows, false);
  gs::MutationStep step = [&](Rows& current) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
    for (auto& r : rows) current.push_back(r);
    return gs::StepAnswer::write;
  };
  auto out = gs::mutate_rows(graph(), std::chrono::seconds(120), std::nullopt, nullptr, step);
  if (!out) die(out.error().message());
  return root;
}

}  // namespace

int main() {
  fs::path root = seed();
  const std::string id = fmt::format("n-{:06x}", 4321);
  const std::string agents = jiv::bench::bin_dir() + "/jiv-agents";
  if (!fs::exists(agents)) die(agents + " is not built");
  const fs::path child = root / "backlog-child";
  {
    std::ofstream f(child);
    f << "#!/bin/sh\nexec " << agents << " graph-get " << id << "\n";
  }
  ::chmod(child.c_str(), 0755);
  {
    auto r = jiv::select_read::select_read("undispatched", {}, child.string(), 120);
    if (r.status != "ok") die("select-read answered " + r.to_json().dump());
  }
  auto subject = time_calls(
      [&] {
        auto r = jiv::select_read::select_read("undispatched", {"--project", "bench"}, child.string(), 120);
        if (r.status != "ok") die("select-read failed");
      },
      kRuns);
  auto raw = time_calls(
      [&] {
        auto conn = jiv::store_conn::open_read(jiv::backlog::database_path(graph()));
        if (!conn) die(conn.error().message());
        auto st = conn->prepare("SELECT * FROM nodes WHERE id = ?1");
        if (!st) die(st.error().message());
        st->bind(1, id);
        auto more = st->step();
        if (!more || !*more) die("raw query");
      },
      kRuns);
  report(fmt::format("select-read, {} nodes (receipt of a one-node child vs raw select of the node)", kNodes), subject,
         raw);
  // The same child through the same bounded runner, its output left unread.
  auto direct = time_calls(
      [&] {
        auto out = jiv::bounded_cmd::output_with_timeout_result(jiv::bounded_cmd::Command(child.string()), 120);
        if (!out || !out->success()) die("direct child run failed");
      },
      kRuns);
  report(fmt::format("select-read, {} nodes (receipt vs the same child run by the bounded runner)", kNodes), subject,
         direct);
  return 0;
}
