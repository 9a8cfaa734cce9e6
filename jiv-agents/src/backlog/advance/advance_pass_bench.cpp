// One `backlog advance` pass in a fresh process against 20,000 nodes, ending at
// the least launch, beside its floor in the same run: the children and writes
// the pass cannot avoid, run alone (`jiv-agents select-read next` in a fresh
// process, one claim acquire and release, one event write, one tick append).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/advance/pass.h"
#include "backlog/advance_base/result.h"
#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

constexpr int kNodes = 20000;

// Builds all rows in memory and appends them in one store mutation, so seeding does not rewrite
// the graph once per node. The result is false when that mutation fails.
bool seed(const fs::path& graph) {
  jiv::graph_store::Rows rows;
  // The offset 0x100000 keeps each id at six hex digits without leading zeros: i = 0 gives
  // ab-100000 and i = 19999 gives ab-104e1f. Every third row is ready, 6,667 in all, and these
  // still spread over p0 to p3 because 3 and 4 share no factor.
  for (int i = 0; i < kNodes; ++i)
    rows.push_back(Json{{"id", fmt::format("ab-{:06x}", i + 0x100000)},
                        {"title", fmt::format("node {}", i)},
                        {"status", i % 3 == 0 ? "ready" : "done"},
                        {"type", "task"},
                        {"project", "proj"},
                        {"difficulty", "low"},
                        {"priority", fmt::format("p{}", i % 4)},
                        {"created_at", jiv::time_text::now_rfc3339_ms()},
                        {"touched_at", jiv::time_text::now_rfc3339_ms()}});
  jiv::graph_store::apply_defaults(rows, false);
  jiv::graph_store::MutationStep step =
      [&](jiv::graph_store::Rows& all) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
    for (auto& r : rows) all.push_back(std::move(r));
    return jiv::graph_store::StepAnswer::write;
  };
  return static_cast<bool>(jiv::graph_store::mutate_rows(graph, std::chrono::seconds(60), std::nullopt, nullptr, step));
}

}  // namespace

int main() {
  const std::string agents = jiv::bench::bin_dir() + "/jiv-agents";
  // The process id in the name keeps two benches running at once out of each other's files.
  const fs::path home = fs::path(jiv::bench::scratch_dir()) / fmt::format("jiv-advance-bench-{}", ::getpid());
  fs::create_directories(home / "work");
  // Home moves before graph_path() is asked for below, and the variables that follow are set
  // before the first child starts, because children inherit the environment as it is at launch.
  jiv::bench::point_home_at(home.string());
  const fs::path journal = home / "out/events.jsonl";
  ::setenv("JIV_EVENTS_PATH", journal.c_str(), 1);
  ::setenv("JIV_AUTO_CONTINUE", "1", 1);
  ::setenv("JIV_CLAUDE_BIN", jiv::testing::fake_bin("claude").c_str(), 1);
  ::setenv("FAKE_CLAUDE_AGENTS_JSON", R"({"agents":[]})", 1);
  ::setenv("CLAUDE_CONFIG_DIR", (home / "claude").c_str(), 1);
  ::setenv("CLAUDE_DIR_OVERRIDE", (home / "claude").c_str(), 1);
  ::setenv("JIV_FAKE_DIR", (home / "fake").c_str(), 1);
  ::setenv("JIV_BIN", jiv::testing::fake_bin("jiv").c_str(), 1);
  fs::current_path(home / "work");
  if (!seed(jiv::backlog::settings::graph_path())) return 1;
  // The pass must end at the launch for the figure to mean anything.
  const std::string probe = "'" + agents + "' backlog advance -p proj 2>&1";
  std::string seen;
  // The probe is one untimed pass whose output, stderr included, is collected for the check below.
  if (std::FILE* p = ::popen(probe.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) seen += buf;
    ::pclose(p);
  }
  // rfind with position 0 matches only at the start of the text, so a pass that printed anything
  // else first is rejected and its output shown.
  if (seen.rfind("failed ab-", 0) != 0) {
    std::fprintf(stderr, "advance bench: the pass did not reach the launch: %s", seen.c_str());
    return 1;
  }
  const int runs = jiv::bench::rounds(5);
  // The results keep the order of the commands: children[0] is the whole pass, children[1] the
  // selection alone.
  auto children = jiv::bench::time_commands(
      {{agents, "backlog", "advance", "-p", "proj"}, {agents, "select-read", "next", "--project", "proj"}}, runs);
  // These writes run inside this process, so their time holds no process start.
  auto writes = jiv::bench::time_calls(
      [&] {
        jiv::claims::AcquireOpts o;
        // 180000 ms is three minutes, the same lifetime contract.cpp gives its dispatch claim.
        o.ttl_ms = 180000;
        (void)jiv::claims::acquire_with_session_witness("dispatch:bench", "advance:bench", o, nullptr);
        (void)jiv::claim_store::release("dispatch:bench", "advance:bench", std::nullopt, std::nullopt);
        jiv::backlog::advance::advance_emit("advance_failed", Json{{"node_id", "bench"}, {"error", "e"}}, journal);
        jiv::backlog::advance_pass::write_tick(false, std::string("spawn-failed"), "node=bench error=e", std::nullopt);
      },
      runs);
  jiv::bench::report("backlog advance pass, 20000 nodes, to the least launch", children[0],
                     jiv::bench::plus(children[1], writes));
  // The error_code form keeps a failed cleanup from throwing after the figures are already
  // reported.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
