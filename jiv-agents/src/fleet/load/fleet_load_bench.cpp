// `jiv-agents intel --fleet --json` in a fresh process over 30 days of journals
// (a machine-watch tick and a machine sample a minute, a check-in every five
// minutes, across three journals) and a graph of 5,000 nodes, beside the reads
// it cannot do without, in one fresh process: the four-type journal text of
// the same journals and the five-field read of the graph (goal: at most 1.5x).
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/journal_text.h"
#include "lead/eval/lead_eval.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv;

// At one step per 60 seconds this makes 43,200 ticks, as many samples, and 8,640 check-ins. It
// equals the default of Inputs::days.
constexpr std::int64_t kDays = 30;

std::string stamp(std::int64_t secs) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs)); }

// Writes below the home that the environment names, so main must redirect the home before calling
// it. A failed registry or graph step is printed and gives false.
bool seed(const fs::path& root, const fs::path& work) {
  const fs::path home = paths::AgentsHome::from_env().path();
  // The row's cwd is the same directory from which the path of the check-in journal is derived
  // below.
  const auto row = state::decode_entry_text(R"({"name":"lead","harness":"claude","harness_session_id":"S1","cwd":")" + work.string() + "\"}");
  if (!row) {
    std::fprintf(stderr, "registry row: %s\n", row.error().message().c_str());
    return false;
  }
  auto registered = state::update_registry(home / "registry.json", [&](state::Registry& r) { r.agents.push_back(*row); });
  if (!registered) {
    std::fprintf(stderr, "registry: %s\n", registered.error().message().c_str());
    return false;
  }
  const fs::path space = paths::space_dir(work) / "events.jsonl";
  // An ofstream does not create missing directories, so these must exist before the three streams
  // are opened.
  fs::create_directories(space.parent_path());
  fs::create_directories(home);
  std::ofstream ticks(home / "events.jsonl"), samples(root / "events.jsonl"), checkins(space);
  // The rows end at the present because the verb's window is counted back from the time of the
  // run; fixed dates would age out of it.
  const std::int64_t end = std::time(nullptr), start = end - kDays * 86400;
  // The remainders keep the figures changing from row to row. Step 75, for example, writes 75%
  // busy, load 0.5, 3 workers and, being a multiple of 5, a check-in with 3 live workers.
  for (std::int64_t t = start, i = 0; t < end; t += 60, ++i) {
    ticks << R"({"ts":")" << stamp(t)
          << R"(","type":"control_plane_tick","source":"daemon","data":{"arm":"machine_watch","scheduler":"daemon",)"
          << R"("acted":1,"interval_s":60,"detail":"machine )" << (i % 90) << R"(% of band 80% (3.5 of 8 cores) -> ok; load_15m )"
          << (i % 70) / 10.0 << R"(, 3 runnable of 400 processes"}})" << '\n';
    samples << R"({"ts":")" << stamp(t) << R"(","type":"machine_sample","source":"daemon","data":{"leads":1,"workers":)"
            << (i % 6) << R"(,"compressor_gb":1.5,"swap_used_gb":0.5,"top_rss":[{"name":"claude","rss_mb":)" << (i % 900)
            << R"(,"session_id":"s1"},{"name":"cargo","rss_mb":300}],"sessions":[{"stage":"build","rss_mb":400,"cpu_pct":12},)"
            << R"({"stage":"review","rss_mb":200,"cpu_pct":3}]}})" << '\n';
    if (i % 5 == 0)
      checkins << R"({"ts":")" << stamp(t) << R"(","type":"lead_checkin","source":"loop","data":{"live_workers":)" << (i % 8)
               << "}}\n";
  }
  auto rows = graph_bench::rows(5000, {});
  // Every third row becomes merged, 300 seconds further back per index. The last, 4998, lies
  // 1,499,400 seconds or about 17 days back, so the merges all fall inside the 30 days.
  for (std::size_t i = 0; i < rows.size(); i += 3) {
    rows[i]["merge_status"] = "merged";
    rows[i]["merged_at"] = stamp(end - static_cast<std::int64_t>(i) * 300);
  }
  // A value here is the error message; an empty optional means the graph was written.
  if (auto failed = graph_bench::write(state_layout::place(root, "graph.json"), rows)) {
    std::fprintf(stderr, "graph: %s\n", failed->c_str());
    return false;
  }
  return true;
}

// The floor's own run: the journal reads and the graph read the fold makes.
int floor_reads() {
  const fs::path home = paths::AgentsHome::from_env().path();
  std::size_t bytes = 0;
  for (const auto& j : lead_eval::checkin_journals(home))
    bytes += event_store::journal_text(j, {"control_plane_tick", "spawn_gate_refused", "lead_checkin", "machine_sample"})
                 .size();
  // The graph is looked up beside the home, which must be the same directory as the root that seed
  // wrote to.
  auto conn = backlog::read_connection(state_layout::place(home.parent_path(), "graph.json"));
  if (!conn) return 1;
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "slug", "merge_status", "merged_at", "completed_at"};
  q.include_archived = true;
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  // Reading zero bytes counts as a failure, since a floor that found no journal text would be no
  // baseline.
  return rows && bytes > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  // The program is its own baseline: main starts it again with this flag, so both timed commands
  // include the start of a process.
  if (argc == 2 && std::string(argv[1]) == "--floor") return floor_reads();
  const fs::path scratch = fs::path(scratch_dir()) / ("fleet-load-bench-" + std::to_string(::getpid()));
  // The environment is set before seed, which finds the home through it, and before the timed
  // commands, which have to see the same scratch directories.
  point_home_at(scratch.string());
  setenv("JIV_CLAUDE_PROJECTS_DIR", (scratch / "projects").c_str(), 1);
  setenv("CODEX_HOME", (scratch / "codex").c_str(), 1);
  setenv("JIV_BUS_DIR", (scratch / "bus").c_str(), 1);
  unsetenv("JIV_INBOX_ROOT");
  const fs::path root = scratch / ".jiv", work = scratch / "work";
  fs::create_directories(work);
  if (!seed(root, work)) {
    std::fprintf(stderr, "fleet load bench: could not seed the journals and the graph\n");
    return 1;
  }
  const std::string program = bin_dir() + "/jiv-agents";
  if (chdir(work.c_str()) != 0) return 1;
  // Result 0 is the floor and result 1 the verb; the report call takes the verb first.
  const auto t = time_commands({{self_exe(), "--floor"}, {program, "intel", "--fleet", "--json"}}, 10);
  report("intel --fleet --json over 30 days of three journals and 5,000 nodes, vs a process reading them", t[1], t[0]);
  // With an error code passed, a failed cleanup does not throw after the measurement is done.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
