// `jiv-agents backlog update <id> --title T` on a backlog of 5,000 nodes, 500 of
// them with plan documents, beside its floor in the same run: a fresh process
// (this program run again) that reads the version and every row, reads the
// front matter of each plan for the rung map, makes one locked mutation of the
// rows with that map, and reads the node back by its id. Both sides change the
// same node's title, taking turns, so every run writes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/ready/plan_rung.h"
#include "base/testkit/bench_util.h"
#include "graph/store/graph_db.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;

namespace {

constexpr int kNodes = 5000;
constexpr int kPlanEvery = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_cli_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor: what the verb cannot do without, in a process of its own.
int floor_once(const fs::path& graph, const std::string& id, const std::string& title) {
  auto version = jiv::backlog::version(graph);
  if (!version) die(version.error().message());
  auto rows = gs::read_rows(graph);
  if (!rows) die(rows.error().message());
  gs::PlanRungs rungs;
  for (const auto& r : *rows)
    if (auto rid = gs::entry_id(r)) rungs.insert_or_assign(*rid, std::string(jiv::backlog_ready::plan_rung(r)));
  if (gs::Json* row = gs::find_row(*rows, id)) (*row)["title"] = title;
  gs::MutateRequest req;
  req.plan_rungs = std::move(rungs);
  req.rows = std::move(*rows);
  req.expected_version = *version;
  auto out = gs::locked_mutate_with_hook(graph, std::move(req), std::chrono::seconds(10));
  if (!out) die(out.error().message());
  jiv::backlog::RowQuery q;
  q.filter.id_in = std::vector<std::string>{id};
  auto back = gs::read_rows_where(graph, q);
  if (!back || back->empty()) die("the floor's row does not read back");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 5 && std::string(argv[1]) == "--floor") return floor_once(argv[2], argv[3], argv[4]);

  const fs::path scratch = fs::absolute(scratch_dir()) / "update-cli-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "plans");
  point_home_at((scratch / "home").string());
  ::unsetenv("JIV_TRACKER_BACKEND");

  gs::Rows rows = jiv::graph_bench::rows(kNodes, {});
  for (int i = 0; i < kNodes; i += kPlanEvery) {
    const std::string name = fmt::format("plan-{}.md", i);
    FILE* f = std::fopen((scratch / "plans" / name).c_str(), "w");
    if (!f) die("cannot write a plan");
    std::fprintf(f, "---\ntitle: Plan %d\nstatus: %s\nkind: blueprint\n---\n\n# Plan %d\n\nSome prose.\n", i,
                 i % 20 ? "ready" : "design", i);
    std::fclose(f);
    rows[static_cast<size_t>(i)]["plan_path"] = name;
    rows[static_cast<size_t>(i)]["cwd"] = (scratch / "plans").string();
  }
  const fs::path graph = jiv::backlog::settings::graph_path();
  if (auto e = jiv::graph_bench::write(graph, rows)) die(*e);

  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string id = jiv::graph_bench::node_id(31);
  auto subject = [&](const char* title) {
    return std::vector<std::string>{agents, "backlog", "update", id, "--title", title};
  };
  auto floor = [&](const char* title) {
    return std::vector<std::string>{self_exe(), "--floor", graph.string(), id, title};
  };
  // Each side must succeed before it is timed: a timing of a refusal means nothing.
  for (const auto& argv : {subject("Checked"), floor("Checked floor")})
    if (run_child(argv) != 0) die("a timed command fails: " + argv[0]);

  auto t = time_commands({subject("Subject A"), floor("Floor A"), subject("Subject B"), floor("Floor B")}, 40);
  auto back = gs::read_rows(graph);
  if (!back) die(back.error().message());
  if (const gs::Json* row = gs::find_row(*back, id); !row || (*row)["title"] != "Floor B")
    die("the last timed write did not land");
  report("jiv-agents backlog update <id> --title (5,000 nodes, 500 plans) vs version, rows, rungs, one locked "
         "mutation and the read-back in a fresh process (goal <= 1.3x)",
         t[0], t[1]);
  report("  the same, second title", t[2], t[3]);
  fs::remove_all(scratch);
  return 0;
}
