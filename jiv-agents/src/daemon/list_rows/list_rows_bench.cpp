// The agent list of 1,000 rows whose nodes are 500 distinct backlog nodes,
// beside what the node pull requests cannot be read without: one SQL query of
// those nodes' ids and pull-request columns on a raw connection, plus the same
// list of 1,000 rows without nodes. The three are timed in turn, so a change in
// the machine's load falls on all of them alike.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "daemon/list_rows/list_rows.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

constexpr int kRows = 1000;
// Half of kRows, so each node is shared by two rows: rows 0 and 500 both carry node-0. The list
// therefore has 1,000 rows to fill from 500 distinct ids.
constexpr int kNodes = 500;

std::string node_id(int i) { return "node-" + std::to_string(i); }

// Hands back 1 so that main can report a reason and set the exit status in a single return.
int fail(const std::string& why) {
  std::fprintf(stderr, "list bench: %s\n", why.c_str());
  return 1;
}

// Fills one registry with kRows rows inside a single update. The two registries differ only in the
// node field, so a gap between their list times comes from the nodes.
Result<void, std::string> store_rows(const paths::AgentsHome& home, bool with_nodes) {
  auto w = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    for (int i = 0; i < kRows; ++i) {
      state::RegistryEntry e;
      e.name = "agent-" + std::to_string(i);
      e.cwd = "/w";
      e.harness = "grok";
      e.status = state::AgentStatus::Busy;
      char sid[64];
      // Puts the row number in the first eight hex digits, which keeps session ids distinct: row
      // 10 gets 2000000a-0000-4000-8000-000000000000.
      std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-000000000000", 0x20000000u + static_cast<unsigned>(i));
      e.harness_session_id = sid;
      if (with_nodes) e.node = node_id(i % kNodes);
      reg.agents.push_back(e);
    }
  });
  if (!w) return Err(w.error().message());
  return {};
}

}  // namespace

int main() {
  auto root = fs::path(bench::scratch_dir()) / ("list-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Has to come before from_env, which takes the home from the environment.
  bench::point_home_at(root.string());
  const auto home = paths::AgentsHome::from_env();
  const auto bare = paths::AgentsHome::at(root / "bare-state" / "agents");
  fs::create_directories(bare.path());
  // Asks the list code itself for the path, so the nodes seeded below land in the graph that the
  // timed list reads.
  const fs::path graph = daemon::list_rows::list_graph_path(home);

  graph_store::Rows nodes;
  for (int i = 0; i < kNodes; ++i) {
    json_text::Json n{{"id", node_id(i)}, {"title", "bench node " + std::to_string(i)}};
    // Covers three shapes of node: node-0 has only an additional pull request, 9000, node-1 has
    // none, and node-2 has 102 as its own number.
    if (i % 5 == 0)
      n["additional_prs"] = json_text::Json::array({json_text::Json{{"number", 9000 + i}}});
    else if (i % 5 != 1)
      n["pr_number"] = 100 + i;
    nodes.push_back(std::move(n));
  }
  graph_store::apply_defaults(nodes, false);
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : nodes) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  if (auto seeded = graph_store::mutate_rows(graph, std::chrono::seconds(30), std::nullopt, nullptr, step); !seeded)
    return fail(seeded.error().message());
  if (auto s = store_rows(home, true); !s) return fail(s.error());
  if (auto s = store_rows(bare, false); !s) return fail(s.error());

  const daemon::Ctx with_nodes{std::nullopt, home, {}, {}, std::nullopt, {}};
  const daemon::Ctx without_nodes{std::nullopt, bare, {}, {}, std::nullopt, {}};
  protocol::Request req;
  req.id = 1;
  req.method = "agent.list";
  req.params = json_text::Json::object();
  // Answers with an empty truth map, which keeps the cost of measuring sessions out of the
  // timings.
  auto no_truth = [](const std::vector<std::string>&) { return daemon::list_rows::TruthAnswer{}; };

  // Every row must carry its node's pair, or the figures time a list that skipped the graph.
  auto answer = daemon::list_rows::handle_list_with_truth(no_truth, with_nodes, req);
  if (!answer.result) return fail("the list failed");
  size_t paired = 0;
  // Nodes such as node-1 have no pull request, so "no-pr" also proves the graph was read;
  // "no-node" and "graph-unreadable" do not count.
  for (const auto& a : (*answer.result)["agents"]) paired += a["pr_basis"] == "node" || a["pr_basis"] == "no-pr";
  if (paired != static_cast<size_t>(kRows)) return fail("rows without their node's pull request: " + std::to_string(kRows - paired));

  auto raw = store_conn::open_read(backlog::database_path(graph));
  if (!raw) return fail(raw.error().message());
  // The left join keeps nodes without a pull request, which come back as one row with null
  // columns.
  std::string sql = "SELECT n.id, p.seq, p.number, p.url FROM nodes n LEFT JOIN pull_requests p ON p.node_id = n.id WHERE n.id IN (";
  for (int i = 0; i < kNodes; ++i) sql += i ? ",?" : "?";
  sql += ")";
  size_t raw_rows = 0;
  // Prepares and binds anew on each call, so the statement's setup is part of the measured time.
  auto query = [&] {
    auto st = raw->prepare(sql);
    if (!st) return;
    for (int i = 0; i < kNodes; ++i) st->bind(i + 1, node_id(i));
    // Starts again from zero on each run, so the printed count is that of one query and not a sum
    // over kRuns.
    raw_rows = 0;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      ++raw_rows;
      (void)st->col_view(0);
    }
  };
  constexpr int kRuns = 30;
  auto figures = bench::time_calls_in_turn(
      {[&] { (void)daemon::list_rows::handle_list_with_truth(no_truth, with_nodes, req); }, query,
       [&] { (void)daemon::list_rows::handle_list_with_truth(no_truth, without_nodes, req); }},
      kRuns);
  // The indexes follow the order of the calls above: 0 is the list with nodes, 1 the raw query, 2
  // the list without nodes.
  const auto floor = bench::plus(figures[1], figures[2]);
  bench::report("agent.list, 1000 rows with 500 distinct nodes, beside one raw query of their columns plus the list without nodes",
                figures[0], floor);
  bench::report_one("agent.list, 1000 rows without nodes", figures[2]);
  bench::report_one("one raw query of 500 nodes' pull-request columns", figures[1]);
  // The ratio divides medians: 3 ms against a floor of 2.5 ms prints 1.20x. The goal is only
  // printed, and missing it does not change the exit status.
  std::printf("agent.list with nodes: %.2fx the raw query plus the list without nodes (goal 1.5x); %zu rows queried\n",
              figures[0].p50 / floor.p50, raw_rows);
  fs::remove_all(root);
  return 0;
}
