// The reconcile pass's close mutation closing 50 merged nodes of a 10,000-node
// graph, beside the one durable write that close requires: a locked mutation
// writing the same completion fields into the same number of rows. The rules
// (reopen guards, cascades, sweeps) must cost no pass over the graph per
// closed node.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/reconcile/close_mutation.h"
#include "base/testkit/bench_util.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"
#include "graph/writes/close.h"
#include "graph/writes/reconcile_legs.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
namespace rc = jiv::backlog::reconcile;

namespace {

constexpr int kNodes = 10000;
constexpr int kClosed = 50;

void die(const std::string& what) {
  std::fprintf(stderr, "close_mutation_bench: %s\n", what.c_str());
  std::exit(1);
}

int cursor = 0;
// The next `kClosed` leaves no earlier turn closed: never an epic head, so no
// cascade closes a node a later turn wants open.
std::vector<int> next_leaves() {
  std::vector<int> out;
  while (static_cast<int>(out.size()) < kClosed) {
    const int i = 1 + (cursor++ * 37) % (kNodes - 1);
    if (i % 20 != 0 && (i + 1) % 20 != 0) out.push_back(i);
  }
  return out;
}

}  // namespace

int main() {
  jiv::graph_bench::state_root(fmt::format("close-mutation-bench-{}", getpid()), true);
  const fs::path graph = jiv::backlog::settings::graph_path();
  if (auto failed = jiv::graph_bench::write(graph, jiv::graph_bench::rows(kNodes, {}))) die(*failed);

  auto close = [&] {
    std::vector<rc::MergeDriftRecord> records;
    for (int i : next_leaves()) {
      rc::MergeDriftRecord r;
      r.node_id = jiv::graph_bench::node_id(i);
      r.pr_number = 1000 + i;
      r.pr_url = fmt::format("https://github.com/bench/repo/pull/{}", 1000 + i);
      r.state = "MERGED";
      r.merged_at = "2026-01-01T00:00:00Z";
      records.push_back(std::move(r));
    }
    rc::CloseResult result;
    jiv::backlog::reconcile_cli::CloseResult unused;
    auto failed = jiv::backlog::reconcile_cli::run_close_leg(
        graph,
        [&](gs::Rows& rows, jiv::backlog::reconcile_cli::CloseResult&) {
          result = rc::CloseResult{};
          rc::close_mutator(rows, records, {}, rc::Sweep{}, {}, false, {}, result);
        },
        unused);
    if (failed) die(*failed);
    if (static_cast<int>(result.closed_records.size()) != kClosed)
      die(fmt::format("closed {} of {}", result.closed_records.size(), kClosed));
  };
  auto floor = [&] {
    const auto leaves = next_leaves();
    gs::MutationStep step = [&](gs::Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
      // Who closes is asked once for the write, as the mutation asks it.
      jiv::backlog::workflows::OneClosingActor closing;
      std::map<std::string, int> wanted;
      for (int i : leaves) wanted[jiv::graph_bench::node_id(i)] = i;
      for (auto& row : rows) {
        auto it = wanted.find(row.value("id", ""));
        if (it == wanted.end()) continue;
        jiv::backlog::workflows::apply_completion_fields(row, true);
        row["pr_number"] = 1000 + it->second;
        row["pr_url"] = fmt::format("https://github.com/bench/repo/pull/{}", 1000 + it->second);
      }
      return gs::StepAnswer::write;
    };
    auto out = gs::mutate_rows(graph, std::chrono::seconds(30), std::nullopt, nullptr, step);
    if (!out) die(out.error().message());
  };
  // One untimed turn each: the first write carries the seeded rows' own settling.
  close();
  floor();
  auto stats = jiv::bench::time_calls_in_turn({close, floor}, jiv::bench::rounds(5));
  jiv::bench::report(fmt::format("close mutation, {} of {} nodes vs one write of their fields (goal <= 1.5x)", kClosed,
                                 kNodes),
                     stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(fs::path(jiv::bench::scratch_dir()) / fmt::format("close-mutation-bench-{}", getpid()), ec);
  return 0;
}
