// Cost of `jiv-agents backlog archive` (the dry run) in a fresh process over a
// backlog of 20,000 nodes, 5,000 of them terminal (old ones with related peers
// in chains, recent ones, ones an open node still points at), beside a fresh
// process that only reads every row, archived ones included, as the sweep must.
// The ratio is what the sweep pays above its read: the holds, the related-peer
// passes and the report.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "backlog/maintenance_archive/archive.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "graph/store/testing/bench_graph.h"

namespace {

constexpr int kNodes = 20000;
constexpr int kTerminalEvery = 4;

void seed() {
  auto rows = jiv::graph_bench::rows(kNodes, {});
  const auto now = jiv::time_text::now();
  for (int i = 0; i < kNodes; ++i) {
    auto& r = rows[static_cast<size_t>(i)];
    if (i % kTerminalEvery != 1) continue;
    r["status"] = "done";
    // Most are old; one in ten is recent, and each old one names the previous
    // terminal node as related, so a recent one holds a chain behind it.
    const int age_days = i % 40 == 1 ? 3 : 90;
    r["completed_at"] = jiv::time_text::rfc3339_seconds(now - std::chrono::hours(24 * age_days));
    if (i >= kTerminalEvery) r["related"] = jiv::graph_store::Json::array({jiv::graph_bench::node_id(i - kTerminalEvery)});
  }
  if (auto err = jiv::graph_bench::write(jiv::backlog::settings::graph_path(), rows)) {
    std::fprintf(stderr, "archive bench: %s\n", err->c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string scratch = scratch_dir() + "/archive_bench";
  const std::string home = scratch + "/home";
  if (argc == 2 && std::string(argv[1]) == "--read-all") {
    auto rows = jiv::backlog::maintenance_archive::read_all(jiv::backlog::settings::graph_path());
    return rows && rows->size() == kNodes ? 0 : 1;
  }
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + home + "'").c_str());
  point_home_at(home);
  unsetenv("CI");
  seed();
  const std::string self = self_exe();
  auto t = time_commands({{agents, "backlog", "archive"}, {self, "--read-all"}}, 20);
  report(fmt::format("backlog archive (dry) of a fresh process, {} nodes, {} terminal (vs read_all in a fresh "
                     "process; goal <= 1.5x)",
                     kNodes, kNodes / kTerminalEvery),
         t[0], t[1]);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
