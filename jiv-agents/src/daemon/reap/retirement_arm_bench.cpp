// One retirement pass over a registry of 1,000 rows with nothing to retire,
// beside two baselines measured in the same run:
// - one registry read, one listing of the reap receipts, and the listings of
//   the state-file and single-flight directories the pass must look at
//   (goal: at most 2x);
// - the pass's floor: only the reads and journal lines no pass can do
//   without, each done once: the registry read, those listings, one read of
//   the graph rows the GC sweep judges by, the Claude roster listing, and the
//   lines one pass writes, through the same append path and one connection to
//   the store (each line its own commit, as the pass commits it).
// The process table and the mux prune are child programs whose cost is
// theirs, so the pass is given neither.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "daemon/reap/retirement_arm.h"
#include "drivers/claude/agents_listing.h"
#include "gc/sweep/graph_rows.h"
#include "journal/event_store/append.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "loops/runtime/journal.h"
#include "loops/tick_ledger/tick_ledger.h"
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
  auto listings = [&] {
    seen += list(home.path() / "reap-receipts");
    for (const auto& d : state_dirs) seen += list(d);
    seen += list(root / ".jiv" / "flight");
  };

  // The lines one pass journals, as a first pass (untimed) stored them: the
  // floor writes the same types and data each round.
  gc::maybe_retirement_sweep(in);
  struct Line {
    std::string type, source;
    nlohmann::ordered_json data;
  };
  std::vector<Line> lines;
  std::optional<nlohmann::ordered_json> readout;
  if (auto rows = event_store::query_events(home.events_jsonl(), event_store::EventQuery{}); rows) {
    for (const auto& r : *rows) {
      auto v = nlohmann::ordered_json::parse(r.line, nullptr, false);
      if (v.is_discarded() || !v.contains("data")) continue;
      if (r.type != "control_plane_tick")
        lines.push_back({r.type, r.source, v["data"]});
      else if (r.source == "daemon")
        readout = v["data"];
    }
  }
  if (lines.empty() || !readout) {
    std::fprintf(stderr, "retirement_arm_bench: the first pass journaled no lines to copy\n");
    return 1;
  }
  const auto tick_journals = tick_ledger::journals(home);
  auto floor = [&] {
    const event_store::SharedAppendConnections one_connection_per_store;
    auto snapshot = gc::read_registry_snapshot(home);
    seen += snapshot.rows ? snapshot.rows->size() : 0;
    listings();
    if (auto graph = gc_sweep::read_graph_rows(home)) seen += graph->size() + 1;
    seen += claude_roster::read_all_agents_union().rows.size();
    for (const auto& l : lines) (void)events::EventEmitter(home.events_jsonl(), l.source).emit(l.type, l.data);
    const loop_runtime::Journal journal{tick_journals.front(), tick_journals.back()};
    (void)journal.append_readout_row("control_plane_tick", *readout);
  };

  auto runs = bench::time_calls_in_turn({[&] { gc::maybe_retirement_sweep(in); },
                                         [&] {
                                           auto reg = state::load_registry(home.registry_json());
                                           seen += reg ? reg->agents.size() : 0;
                                           listings();
                                         },
                                         floor},
                                        bench::rounds(10));
  bench::report("retirement pass, 1000 rows kept, vs one registry read and the receipt, state-file and flight "
                "listings (goal <= 2x)",
                runs[0], runs[1]);
  bench::report("retirement pass, 1000 rows kept, vs its floor: that read and those listings, one graph read, the "
                "roster listing and the pass's journal lines",
                runs[0], runs[2]);
  return seen ? 0 : 1;
}
