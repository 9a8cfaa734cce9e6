// "hold-set" of a node hold on a graph of 20,000 nodes beside its floor: one
// guarded mutation of the same row change (version read, rows read, locked
// write), the durable write the hold cannot avoid.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "merge/holds/hold_ops.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace gs = jiv::graph_store;

int main() {
  // mkdtemp fills in the X's in place, so this must be a writable array, and `dir` points into it.
  char tmpl[] = "/tmp/jiv-hold-set-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path graph = fs::path(dir) / "graph.db";
  constexpr int kRows = 20'000;
  gs::Rows fresh;
  for (int i = 0; i < kRows; ++i) fresh.push_back(Json{{"id", "ab-" + std::to_string(i)}, {"title", "node"}});
  gs::apply_defaults(fresh, false);
  // All rows go in through one mutation, so the 20,000 nodes cost one write and not one each.
  gs::MutationStep seed = [&](gs::Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return gs::StepAnswer::write;
  };
  if (!gs::mutate_rows(graph, std::chrono::seconds(60), std::nullopt, nullptr, seed)) return 1;
  const Json hold{{"reason", "r"}, {"release_when", "w"}, {"review_on", "2099-01-01"}, {"set_by", "s"}};
  // Both timed calls draw from this counter, so each call gets a node without a hold. A node used
  // twice would make the set refuse and the timing would measure the refusal.
  int next = 0;
  std::size_t sink = 0;
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] {
         Json p{{"node", "ab-" + std::to_string(next++)}, {"graph", graph.string()}, {"reason", "r"},
                {"release_when", "w"}, {"set_by", "s"}, {"review_on", "2099-01-01"}};
         // Counts only receipts that say "held", which also keeps the result in use.
         sink += jiv::merge_hold::run("hold-set", p).find("\"held\"") != std::string::npos;
       },
       [&] {
         const std::string id = "ab-" + std::to_string(next++);
         // Read before the rows, so that a change in between fails the version check.
         auto version = jiv::backlog::version(graph);
         auto rows = gs::read_rows(graph);
         // A failed read leaves `sink` as it is and the call uncounted.
         if (!version || !rows) return;
         for (auto& r : *rows)
           if (r["id"] == id) r["dispatch_hold"] = hold;
         gs::MutateRequest req;
         req.rows = std::move(*rows);
         req.expected_version = *version;
         sink += gs::locked_mutate_with_hook(graph, std::move(req), std::chrono::seconds(10), nullptr) ? 1 : 0;
       }},
      jiv::bench::rounds(9));
  jiv::bench::report("merge_hold hold-set node hold, 20000-node graph", stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // If not one call of either kind succeeded, the timings mean nothing and the exit code says so.
  return sink == 0 ? 1 : 0;
}
