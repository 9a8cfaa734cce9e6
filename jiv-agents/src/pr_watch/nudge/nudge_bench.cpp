// The dry run's plan over 500 open-PR rows, each with its ladder state file and
// all quiet below the threshold (so no status read), beside loading the same
// 500 state files: the reads the ladder cannot do without. The holds read the
// decision store and the graph once per row.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "home/paths/paths.h"
#include "pr_watch/nudge/nudge.h"

namespace fs = std::filesystem;

int main() {
  using namespace jiv::bench;
  namespace nudge = jiv::pr_nudge;
  const fs::path scratch = fs::absolute(scratch_dir()) / "pr-nudge-bench";
  fs::remove_all(scratch);
  point_home_at((scratch / "home").string());
  const auto home = jiv::paths::AgentsHome::from_env();
  std::vector<nudge::OpenPrRow> rows;
  for (int i = 0; i < 500; ++i) {
    char sid[16];
    std::snprintf(sid, sizeof sid, "%08x", i);
    nudge::OpenPrRow r;
    r.id = sid;
    r.session_id = sid;
    r.node = "n-" + std::to_string(i);
    r.pr = 100 + i;
    r.cwd = scratch.string();
    r.transcript_age_s = 10;
    rows.push_back(r);
    const auto path = *nudge::state_path(home, sid);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << R"({"attempts":1,"last_nudge_at":5,"escalated":false,"red_head":null})";
  }
  nudge::Runner never = [](const std::vector<std::string>&, const std::string&) { return nudge::RunOutput{1, "", ""}; };
  auto subject = [&] { (void)nudge::plan_with(home, rows, 900, 100000, never); };
  auto floor = [&] {
    for (const auto& r : rows) (void)nudge::load_state(home, r.session_id);
  };
  auto t = time_calls_in_turn({subject, floor}, rounds(20));
  report("the dry run's plan over 500 quiet rows vs loading their 500 state files (goal <= 1.3x)", t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
