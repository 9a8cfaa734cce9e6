// `find_collisions` for one candidate against 2,000 open nodes whose plans list
// 20 files each, beside reading those 2,000 plan files once, which it cannot do
// without. Goal: at most 1.5x.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/collision/plan_collisions.h"
#include "base/testkit/bench_util.h"
#include "os/safe_read/safe_read.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kNodes = 2000;
constexpr int kEntries = 20;

// Files drawn from a pool a few times the size of one plan's list, so a plan
// shares a file or two with some of the others and none with most.
void write_plan(const fs::path& path, int seed) {
  std::ofstream f(path);
  f << "# Plan " << seed << "\n\nWhy it is done.\n\n## Files to modify\n\n| File | Why |\n|---|---|\n";
  for (int k = 0; k < kEntries; ++k) f << "| `src/mod" << (seed * 13 + k * 101) % 20000 << ".rs` | change |\n";
  f << "\n## Steps\n\n1. Do it.\n";
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path root = fs::path(scratch_dir()) / ("collision-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "plans");
  std::vector<Json> nodes;
  std::vector<fs::path> plans;
  for (int i = 0; i < kNodes; ++i) {
    const fs::path plan = root / "plans" / ("plan-" + std::to_string(i) + ".md");
    write_plan(plan, i);
    plans.push_back(plan);
    nodes.push_back(Json{{"id", "ab-" + std::to_string(i)},
                         {"title", "node " + std::to_string(i)},
                         {"status", i % 3 ? "ready" : "in_progress"},
                         {"type", "task"},
                         {"created_at", "2026-01-01T00:00:00Z"},
                         {"plan_path", plan.string()}});
  }
  const fs::path candidate = root / "candidate.md";
  write_plan(candidate, 7);
  if (::chdir(root.c_str()) != 0) return 1;
  std::size_t sink = 0;
  const auto stats = time_calls_in_turn(
      {[&] { sink += jiv::backlog::collision::find_collisions(candidate, nodes, "", {}).size(); },
       [&] {
         for (const auto& p : plans)
           if (auto text = jiv::safe_read::read_regular(p, 1 << 20)) sink += text->size();
       }},
      rounds(15));
  report("find_collisions, one candidate against 2000 open nodes with 20-entry plans, vs reading the plans once",
         stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return sink == 0 ? 1 : 0;
}
