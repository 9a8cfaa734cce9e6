// The session cost report over a census of 5,000 processes, 200 live registry
// rows and a backlog of 5,000 nodes, beside the reads the report cannot do
// without: the one projected read of the backlog store, one listing of the
// "test:" claims and one footprint read per attributed process. What the
// report costs above that floor is its own work (roots, the one pass of the
// attribution, the shaping).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "claims/store/lease.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"
#include "os/census/census.h"
#include "session/session_cost/attribution.h"
#include "session/session_cost/price.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

constexpr int kSessions = 200;
constexpr int kChildrenEach = 24;  // 200 roots and their children make 5,000 rows
constexpr int kNodes = 5000;

// Fills the store with 5,000 nodes, every fifth in phase execute, which makes 1,000 of them, and
// the rest in review. A failed seed ends the run, since timings over an empty backlog would mean
// nothing.
void seed_backlog() {
  jiv::graph_store::Rows fresh;
  for (int i = 0; i < kNodes; ++i)
    fresh.push_back(Json{{"id", "n" + std::to_string(i)},
                         {"title", "node " + std::to_string(i)},
                         {"phase", i % 5 == 0 ? "execute" : "review"},
                         {"harness", "codex"},
                         {"started_at", "2026-12-31T10:00:00Z"}});
  jiv::graph_store::apply_defaults(fresh, false);
  jiv::graph_store::MutationStep step =
      [&](jiv::graph_store::Rows& rows) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
    // Copies the rows, so fresh stays whole however the step is used.
    for (auto& r : fresh) rows.push_back(r);
    return jiv::graph_store::StepAnswer::write;
  };
  auto out = jiv::graph_store::mutate_rows(jiv::graph_store::default_graph_path(), std::chrono::seconds(120),
                                           std::nullopt, nullptr, step);
  if (!out) {
    std::fprintf(stderr, "seed failed: %s\n", out.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  char tmpl[] = "/session-cost-bench-XXXXXX";
  std::string dir_template = jiv::bench::scratch_dir() + tmpl;
  // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
  // dir_template holds the real path afterwards.
  if (!::mkdtemp(dir_template.data())) return 1;
  const fs::path home = dir_template;
  // Must come before seed_backlog and from_env, which look up their paths after this. The
  // no-roster directory is never created, so workers on the machine running the bench cannot add
  // sessions.
  jiv::bench::point_home_at(home.string());
  ::setenv("JIV_CLAUDE_DAEMON_DIR", (home / "no-roster").c_str(), 1);

  // Real sleeping roots, so the registry's rows are live.
  std::vector<pid_t> roots;
  std::vector<Json> agents;
  std::vector<jiv::census::ProcRow> census;
  // Made-up child pids start above 4,194,304, the highest pid limit Linux accepts, so they cannot
  // collide with a real process there.
  std::uint32_t fake = 5'000'000;
  for (int i = 0; i < kSessions; ++i) {
    pid_t pid = ::fork();
    // The child must never fall through into the loop, hence _exit when exec fails. The 600
    // seconds have to outlast all timed rounds, because a root that exits takes its registry row
    // out of the live ones.
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    roots.push_back(pid);
    const auto p = static_cast<std::uint32_t>(pid);
    agents.push_back(Json{{"name", "agent-" + std::to_string(i)},
                          {"cwd", "/w"},
                          {"status", "busy"},
                          {"substrate", "pane"},
                          {"harness", "codex"},
                          {"harness_session_id", "s-" + std::to_string(i)},
                          {"node", "n" + std::to_string(i)},
                          {"pid", p}});
    // A root matches itself and a child matches after one step up, so the walks measured here are
    // short.
    census.push_back({p, 1, 'S', 60, 1.5, 4096, "codex --yolo exec"});
    for (int c = 0; c < kChildrenEach; ++c)
      census.push_back({fake++, p, 'S', 30, 0.5, 2048,
                        c % 3 == 0 ? "cargo test --workspace" : c % 3 == 1 ? "python3 -m pytest -q" : "bash -lc make"});
  }
  fs::create_directories(home / ".jiv" / "agents");
  // The temporary stream closes at the end of this statement, so the registry is complete on disk
  // before anything reads it.
  std::ofstream(home / ".jiv" / "agents" / "registry.json") << Json{{"schema_version", 40}, {"agents", agents}}.dump();
  seed_backlog();

  const auto agents_home = jiv::paths::AgentsHome::from_env();
  const fs::path store = jiv::state_layout::place(agents_home.path().parent_path(), "graph.json");
  // Collects a count from both timed calls and is printed at the end, so their results are used
  // and the work cannot be dropped.
  std::size_t sink = 0;
  auto report = [&] {
    auto r = jiv::session_cost::price(agents_home, census);
    if (!r) {
      std::fprintf(stderr, "price failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    sink += (*r)["sessions"].size();
  };
  auto floor = [&] {
    jiv::backlog::RowQuery q;
    q.include_archived = true;
    q.fields = std::vector<std::string>{"id", "session_id", "node", "phase", "harness", "started_at", "ended_at",
                                        "sessions"};
    q.with_blockers = true;
    {
      // The enclosing braces close the connection before the claims and footprints are read.
      auto conn = jiv::backlog::read_connection(store);
      if (conn)
        if (auto rows = jiv::backlog::query_rows(*conn, q, jiv::backlog::RowReadMode::Normal)) sink += rows->size();
    }
    if (auto claims = jiv::claims::list_strict("test:")) sink += claims->size();
    // Every row is a root or a child of one, so going through the whole census equals one read per
    // attributed process.
    for (const auto& r : census)
      if (jiv::session_cost::footprint_bytes(r.pid)) ++sink;
  };
  // The results follow the order of the list: stats[0] is the report and stats[1] the floor.
  auto stats = jiv::bench::time_calls_in_turn({report, floor}, jiv::bench::rounds(30));
  jiv::bench::report("session cost report vs its store, claim and footprint reads", stats[0], stats[1]);
  std::fprintf(stderr, "(%zu)\n", sink);

  // The sleepers would otherwise outlive the bench; waiting for each one after the kill leaves no
  // zombie behind.
  for (pid_t pid : roots) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  // With an error code passed, a failed removal does not throw and the finished run still returns
  // 0.
  fs::remove_all(home, ec);
  return 0;
}
