// `jiv-agents feed --json --limit 200` in a fresh process over an agents home of
// 200,000 journal events across the legs' types and a graph of 5,000 nodes,
// beside its floor in the same run: a fresh process doing only the seven legs'
// reads (the six event-store queries with the same types and bounds, the graph
// read of the 17 columns and the removal read), this program run again in its
// floor mode.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "feed/activity/project.h"
#include "feed/activity/verb.h"
#include "gc/removals/removals.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

constexpr int kEvents = 200000;
constexpr int kNodes = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "feed_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string stamp(int i) {
  return fmt::format("2026-01-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", 1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60,
                     i % 60, i % 1000);
}

// The floor's process: the reads the verb must make, and nothing else.
int floor_mode() {
  const auto home = jiv::paths::AgentsHome::from_env();
  const fs::path parent = home.path().parent_path();
  std::size_t bytes = 0;
  const auto read = [&](const fs::path& journal, std::vector<std::string> types) {
    auto text =
        jiv::event_store::journal_text_checked(journal, jiv::event_store::EventQuery::of_types(std::move(types)));
    if (!text) die(text.error().message());
    bytes += text->size();
  };
  read(parent / "questions.jsonl",
       {"operator_question", "operator_question_closed", "operator_decision", "day_boundary"});
  read(home.events_jsonl(), {"agent_spawned", "agent_spawn_refused"});
  read(home.events_jsonl(), {"agent_teamed", "agent_team_vacated"});
  read(parent / "events.jsonl", {"agent_teamed", "agent_team_vacated"});
  read(home.events_jsonl(),
       {"pane_closed", "server_stopped", "composer_shell_ran", "composer_shell_refused", "daemon_started"});
  read(parent / "events.jsonl", {"spawn_gate_refused", "worker_silent", "blocked", "jiv_update_started",
                                 "jiv_update_installed", "jiv_update_failed"});
  jiv::backlog::RowQuery q;
  q.include_archived = true;
  q.fields = jiv::feed::graph_columns();
  auto rows = jiv::graph_store::read_rows_where(jiv::feed::graph_path(home), q);
  if (!rows) die(rows.error().message());
  auto removed = jiv::removals::read(home, std::nullopt);
  return bytes > 0 && !rows->empty() ? 0 : 1;
}

void append_all(const fs::path& journal, const std::vector<std::string>& lines) {
  for (std::size_t at = 0; at < lines.size(); at += 5000) {
    const std::size_t n = std::min<std::size_t>(5000, lines.size() - at);
    auto done = jiv::event_store::append_envelopes(journal, std::span(lines).subspan(at, n));
    if (!done) die(done.error().message());
  }
}

std::string envelope(const std::string& type, int i, Json data) {
  // A help request comes from the session's stop hook; the rest from the daemon.
  const char* source = type == "blocked" ? "target" : "daemon";
  Json env{{"ts", stamp(i)}, {"v", 1}, {"type", type}, {"source", source}, {"data", std::move(data)}};
  if (type == "blocked") {
    env["run"] = fmt::format("run-{}", i);
    env["node"] = jiv::graph_bench::node_id(i % kNodes);
  }
  return env.dump();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 2 && std::string(argv[1]) == "--floor") return floor_mode();
  const fs::path scratch = fs::absolute(scratch_dir()) / "feed-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  point_home_at((scratch / "home").string());
  const auto home = jiv::paths::AgentsHome::from_env();
  const fs::path parent = home.path().parent_path();
  fs::create_directories(home.path());

  // The graph: 5,000 nodes, each created, every fiftieth with a session, every
  // tenth completed.
  auto nodes = jiv::graph_bench::rows(kNodes, {.tags = false, .sessions = true});
  for (int i = 0; i < kNodes; ++i) {
    nodes[static_cast<std::size_t>(i)]["created_at"] = stamp(i * 40);
    if (i % 10 == 0) nodes[static_cast<std::size_t>(i)]["completed_at"] = stamp(i * 40 + 20);
  }
  if (auto e = jiv::graph_bench::write(jiv::feed::graph_path(home), nodes)) die(*e);

  // 200,000 events over the legs: a fifth each of questions, spawns, mux,
  // silent workers and help requests, with a few hundred team events.
  std::vector<std::string> questions, agents, above, teams;
  for (int i = 0; i < kEvents; ++i) {
    const std::string node = jiv::graph_bench::node_id(i % kNodes);
    switch (i % 5) {
      case 0:
        questions.push_back(envelope(
            "operator_question", i,
            {{"question_id", fmt::format("q{}", i)}, {"node", node}, {"question", "Which way?"}, {"asker", "lead"}}));
        break;
      case 1:
        if (i % 500 == 1)
          teams.push_back(envelope("agent_teamed", i, {{"name", "ann"}, {"scope", node}, {"level", 3}}));
        else
          agents.push_back(
              envelope("agent_spawned", i,
                       {{"name", fmt::format("w{}", i)}, {"node", node}, {"substrate", "pane"}, {"harness", "codex"}}));
        break;
      case 2:
        agents.push_back(
            envelope("pane_closed", i, {{"name", fmt::format("w{}", i)}, {"pane", i % 40}, {"reason", "exit"}}));
        break;
      case 3:
        above.push_back(
            envelope("worker_silent", i, {{"handle", fmt::format("w{}", i)}, {"age_s", 900}, {"node", node}}));
        break;
      default:
        above.push_back(envelope("blocked", i, {{"kind", "stuck"}, {"reason", "needs a decision"}}));
    }
  }
  append_all(parent / "questions.jsonl", questions);
  append_all(home.events_jsonl(), agents);
  append_all(parent / "events.jsonl", above);
  // The store knows no team type: the daemon's team lines stay in the journal file.
  {
    std::ofstream file(home.events_jsonl(), std::ios::app);
    for (const auto& line : teams) file << line << '\n';
  }

  const std::string agents_bin = bin_dir() + "/jiv-agents";
  if (run_child({agents_bin, "feed", "--json", "--limit", "200"}) != 0) die("the feed verb did not run");
  if (run_child({self_exe(), "--floor"}) != 0) die("the floor did not run");
  auto t = time_commands({{agents_bin, "feed", "--json", "--limit", "200"}, {self_exe(), "--floor"}}, rounds(10));
  report(
      "feed --json --limit 200 (200,000 events, 5,000 nodes) vs the seven legs' reads in a fresh process "
      "(goal <= 1.5x)",
      t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
