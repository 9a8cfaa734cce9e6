// The backlog's write gates at 5,000 nodes:
//  - a locked mutation that renames one node, with the four gates installed
//    (the idea cap at its default) beside the same write with the slots empty,
//    its floor: the rename moves no row a cap could count, so the gates add one
//    title classification and nothing else;
//  - the done-evidence gate alone over the rows before and after a write,
//    beside one pass that indexes the before rows by id.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "backlog/gates/done_evidence.h"
#include "backlog/gates/install.h"
#include "base/testkit/bench_util.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

namespace {

constexpr int kNodes = 5000;

void die(const std::string& what) {
  std::fprintf(stderr, "gates_bench: %s\n", what.c_str());
  std::exit(1);
}

void rename_benchmark() {
  fs::path root = jiv::graph_bench::state_root(fmt::format("gates-bench-{}", getpid()), false);
  fs::path graph = root / "graph.json";
  if (auto failed = jiv::graph_bench::write(graph, jiv::graph_bench::rows(kNodes, {.tags = true}))) die(*failed);
  int k = 0;
  // A child node: it sits under a parent, as most nodes do.
  const std::string id = jiv::graph_bench::node_id(1234);
  auto rename = [&] {
    std::string title = fmt::format("Renamed node {}", k++);
    gs::MutationStep step = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
      (*gs::find_row(rows, id))["title"] = title;
      return gs::StepAnswer::write;
    };
    if (auto out = gs::mutate_rows(graph, std::chrono::seconds(60), std::nullopt, nullptr, step); !out)
      die(out.error().message());
  };
  // The first writes of a process work out what the later ones keep.
  for (int i = 0; i < 3; ++i) rename();
  auto times = jiv::bench::time_calls_in_turn(
      {[&] {
         jiv::backlog::gates::install();
         rename();
       },
       [&] {
         gs::write_gates() = {};
         rename();
       }},
      jiv::bench::rounds(60));
  jiv::bench::report("rename one node of 5000, gates installed vs slots empty (goal <= 1.1x)", times[0], times[1]);
  gs::write_gates() = {};
  fs::remove_all(root);
}

void done_evidence_benchmark() {
  // A backlog a third done with a record of why, one node in twenty done
  // before any record was kept, the rest open; the write closes nothing.
  Rows rows = jiv::graph_bench::rows(kNodes, {});
  for (int i = 0; i < kNodes; ++i) {
    if (i % 3 == 0) {
      rows[i]["completed_at"] = "2026-01-01T00:00:00Z";
      rows[i]["completion_note"] = "merged";
    } else if (i % 20 == 1) {
      rows[i]["completed_at"] = "2025-01-01T00:00:00Z";
    }
  }
  const Rows before = rows, after = rows;
  std::size_t sink = 0;
  auto times = jiv::bench::time_calls_in_turn(
      {[&] {
         if (jiv::backlog::done_evidence::enforce(before, after)) die("a close was refused");
       },
       [&] { sink += gs::index_by_id(before).size(); }},
      jiv::bench::rounds(200));
  if (sink == 0) die("nothing indexed");
  jiv::bench::report("done evidence over 5000 rows vs indexing them by id (goal <= 1.2x)", times[0], times[1]);
}

}  // namespace

int main() {
  rename_benchmark();
  done_evidence_benchmark();
  return 0;
}
