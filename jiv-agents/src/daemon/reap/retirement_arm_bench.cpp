// One retirement pass over a registry of 1,000 rows with nothing to retire,
// beside its floor in the same run: one registry read, one listing of the reap
// receipts, and the listings of the state-file and single-flight directories
// the pass must look at. The process table and the mux prune are child
// programs whose cost is theirs, so the pass is given neither. Goal: at most 2x.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "daemon/reap/retirement_arm.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

std::size_t list(const fs::path& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

int main() {
  const fs::path root = fs::path(bench::scratch_dir()) / ("retirement-arm-bench-" + std::to_string(::getpid()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  bench::point_home_at(root.string());
  setenv("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "1000000000000", 1);
  const auto home = paths::AgentsHome::at(root / ".jiv" / "agents");
  const fs::path project = root / "project";
  fs::create_directories(project);
  fs::create_directories(home.path() / "reap-receipts");
  fs::create_directories(root / ".jiv" / "flight");

  // Operator rows: every one is kept, and none is ever a candidate.
  std::vector<state::RegistryEntry> rows;
  for (int i = 0; i < 1000; ++i) {
    state::RegistryEntry e;
    e.name = "agent-" + std::to_string(i);
    e.harness = "grok";
    e.cwd = project.string();
    e.origin = "operator";
    char sid[64];
    std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-000000000000", 0x10000000u + static_cast<unsigned>(i));
    e.harness_session_id = sid;
    rows.push_back(e);
  }
  if (auto put = state::update_registry(home.registry_json(), [&](state::Registry& r) { r.agents = rows; }); !put) {
    std::fprintf(stderr, "retirement_arm_bench: %s\n", put.error().message().c_str());
    return 1;
  }

  auto in = gc::production_inputs(home, project, std::make_shared<gc::RetireIntervalCell>());
  in.host.ps = (root / "no-ps").string();
  in.mux_sweep = [](const fs::path&) -> reap_render::MuxSweep { return reap_render::MuxSweepSkipped{}; };
  const std::vector<fs::path> state_dirs = {root / ".jiv" / "claims", root / ".jiv" / "claims" / ".expired",
                                            root / ".jiv" / "locks", home.path() / "pr-status"};
  std::size_t seen = 0;
  auto runs = bench::time_calls_in_turn(
      {[&] { gc::maybe_retirement_sweep(in); },
       [&] {
         auto reg = state::load_registry(home.registry_json());
         seen += reg ? reg->agents.size() : 0;
         seen += list(home.path() / "reap-receipts");
         for (const auto& d : state_dirs) seen += list(d);
         seen += list(root / ".jiv" / "flight");
       }},
      bench::rounds(10));
  bench::report("retirement pass, 1000 rows kept, vs one registry read and the receipt, state-file and flight "
                "listings (goal <= 2x)",
                runs[0], runs[1]);
  return seen ? 0 : 1;
}
