// `jiv-agents backlog next --all` as a user runs it, over 5,000 node rows (2,000
// ready, 500 with plan documents, 200 holds), beside its floor: a fresh process
// doing the reads the verb cannot do without (the strict read of the same
// columns, one listing of the node claims, and the fleet reading: one run of the
// Claude stand-in's listing and one registry read). Goal: at most 1.5x.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "backlog/next/next.h"
#include "backlog/ready/testing/bench_rows.h"
#include "backlog/worked/worked.h"
#include "base/testkit/bench_util.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;

namespace {

int die(const std::string& what) {
  std::fprintf(stderr, "next bench: %s\n", what.c_str());
  return 1;
}

// The floor's own run, in a fresh process as the verb is.
int floor_reads() {
  auto rows = gs::read_rows_where_strict(jiv::backlog::settings::graph_path(), jiv::backlog::next::row_query());
  auto claims = jiv::claims::list("node:", std::nullopt, false);
  auto fleet = jiv::backlog::worked::fleet_rows();
  return rows && claims && !rows->empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 2 && std::string(argv[1]) == "--floor") return floor_reads();
  auto bench = one_shot_turn_bench("next-bench", "w");
  const fs::path work = fs::path(bench.home) / "w";
  const fs::path plans = fs::path(bench.scratch) / "plans";
  fs::create_directories(plans);
  gs::Rows rows = jiv::backlog_ready::bench_rows::make_rows(plans, work.string(), "w");
  gs::apply_defaults(rows, false);
  gs::MutationStep step = [&](gs::Rows& current) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
    for (auto& r : rows) current.push_back(r);
    return gs::StepAnswer::write;
  };
  if (auto wrote = gs::mutate_rows(jiv::backlog::settings::graph_path(), std::chrono::seconds(120), std::nullopt,
                                   nullptr, step);
      !wrote)
    return die(wrote.error().message());
  if (::chdir(work.c_str()) != 0) return die("cannot enter " + work.string());
  const std::vector<std::string> verb{bench.agents, "backlog", "next", "--all"};
  if (run_child(verb) != 0) return die("backlog next --all failed");
  if (run_child({self_exe(), "--floor"}) != 0) return die("the floor's reads failed");
  const auto times = time_commands({{self_exe(), "--floor"}, verb}, rounds(20));
  report("backlog next --all, 5000 rows (2000 ready, 500 plans, 200 holds), vs a fresh process doing its reads",
         times[1], times[0]);
  std::error_code ec;
  fs::remove_all(bench.scratch, ec);
  return 0;
}
