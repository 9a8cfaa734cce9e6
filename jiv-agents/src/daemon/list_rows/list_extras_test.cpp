// The list's pull-request pairs, model substitution marker and retired rows.
#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/list_rows/list_rows.h"
#include "gc/removals/removals.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "journal/events/events.h"
#include "registry/receipt/receipt.h"
#include "registry/state/update.h"

namespace jiv::daemon::list_rows {
namespace extras_testing {

namespace fs = std::filesystem;

// The home is read from the environment, as it is in the seeding helpers below, so the handler
// under test looks at the same registry and graph they wrote.
Ctx home_ctx() { return Ctx{std::nullopt, paths::AgentsHome::from_env(), {}, {}, std::nullopt, {}}; }

// Appends the given nodes to the graph that the list will read. Defaults are filled in before the
// store's step runs, and the step answers `write` so that the appended rows are kept. A failed
// ASSERT in this helper returns from the helper alone, and the calling test runs on.
void seed_nodes(graph_store::Rows fresh) {
  graph_store::apply_defaults(fresh, false);
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(list_graph_path(paths::AgentsHome::from_env()), std::chrono::seconds(10),
                                      std::nullopt, nullptr, step);
  ASSERT_TRUE(out) << out.error().message();
}

// Registers one busy claude row per pair. The session id is derived from the name ("own" gives
// "s-own"), so differently named rows ask for different truth handles. A null node and an empty
// one are both possible here, and the tests tell them apart.
void add_agents(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (const auto& [name, node] : rows) {
      state::RegistryEntry e;
      e.name = name;
      e.cwd = "/w";
      e.harness = "claude";
      e.status = state::AgentStatus::Busy;
      e.node = node;
      e.harness_session_id = "s-" + name;
      r.agents.push_back(e);
    }
  });
  ASSERT_TRUE(w) << w.error().message();
}

// The default of an empty object means no filter and no `all`.
protocol::Request list_request(Json params = Json::object()) {
  protocol::Request r;
  r.id = 9;
  r.method = "agent.list";
  r.params = std::move(params);
  return r;
}

// Answers no handle at all, so the rows are built from the registry and the graph without a
// transcript being measured.
TruthAnswer no_truth(const std::vector<std::string>&) { return {}; }

// Keyed by agent name, so the expectations do not depend on the order in which the list sorts its
// rows.
std::map<std::string, std::pair<Json, Json>> pr_cells(const protocol::Response& r) {
  std::map<std::string, std::pair<Json, Json>> out;
  for (const auto& a : (*r.result)["agents"]) out[a["name"]] = {a["pr"], a["pr_basis"]};
  return out;
}

TEST(ListPrPairs, NoRowWithANodeOpensNoGraph) {
  add_agents({{"a", std::nullopt}, {"b", std::nullopt}});
  const fs::path graph = list_graph_path(paths::AgentsHome::from_env());
  std::error_code ec;
  fs::remove(backlog::database_path(graph), ec);
  fs::remove(graph, ec);
  // Counted after the setup and compared after the call, so the connections opened by the helpers
  // stay out of the comparison and one opened by the list would show.
  const auto opened = backlog::connections_opened();
  auto r = handle_list_with_truth(no_truth, home_ctx(), list_request());
  ASSERT_TRUE(r.result);
  for (const auto& [name, cell] : pr_cells(r)) EXPECT_EQ(cell.second, "no-node") << name;
  EXPECT_EQ(backlog::connections_opened(), opened);
}

// A node's own number wins over its additional ones (41, not 7), and an additional entry without a
// number is passed over (52, not the bare url). A `pr_url` alone yields no number. "N-OWN" differs
// from the stored "n-own" by case, and the pair needs an exact id.
TEST(ListPrPairs, EachRowTakesItsNodesFirstPullRequest) {
  seed_nodes({Json{{"id", "n-own"}, {"title", "t"}, {"pr_number", 41}, {"additional_prs", Json::array({Json{{"number", 7}}})}},
              Json{{"id", "n-extra"}, {"title", "t"}, {"additional_prs", Json::array({Json{{"url", "u"}}, Json{{"number", 52}}})}},
              Json{{"id", "n-url"}, {"title", "t"}, {"pr_url", "https://github.com/o/r/pull/9"}},
              Json{{"id", "n-bare"}, {"title", "t"}}});
  add_agents({{"own", "n-own"}, {"extra", "n-extra"}, {"url", "n-url"}, {"bare", "n-bare"}, {"cased", "N-OWN"},
              {"missing", "n-gone"}, {"none", std::nullopt}, {"empty", ""}});
  auto r = handle_list_with_truth(no_truth, home_ctx(), list_request());
  ASSERT_TRUE(r.result);
  auto cells = pr_cells(r);
  EXPECT_EQ(cells["own"], (std::pair<Json, Json>{41, "node"}));
  EXPECT_EQ(cells["extra"], (std::pair<Json, Json>{52, "node"}));
  EXPECT_EQ(cells["url"], (std::pair<Json, Json>{nullptr, "no-pr"}));
  EXPECT_EQ(cells["bare"], (std::pair<Json, Json>{nullptr, "no-pr"}));
  EXPECT_EQ(cells["cased"], (std::pair<Json, Json>{nullptr, "no-pr"}));
  EXPECT_EQ(cells["missing"], (std::pair<Json, Json>{nullptr, "no-pr"}));
  EXPECT_EQ(cells["none"], (std::pair<Json, Json>{nullptr, "no-node"}));
  EXPECT_EQ(cells["empty"], (std::pair<Json, Json>{nullptr, "no-node"}));
}

// Plain text stands where the database should be, so reading the nodes fails. The request must
// still succeed: the failure shows as a basis on the row that has a node, while the row without
// one keeps "no-node".
TEST(ListPrPairs, AnUnreadableGraphMarksOnlyRowsWithANode) {
  add_agents({{"with", "n-1"}, {"without", std::nullopt}});
  const fs::path graph = testing::tree() / "elsewhere" / "graph.json";
  testing::write_file(backlog::database_path(graph), "this is not a database, it is text of some length\n");
  testing::EnvScope env("JIV_GRAPH_JSON", graph.string());
  auto r = handle_list_with_truth(no_truth, home_ctx(), list_request());
  ASSERT_TRUE(r.result) << r.error->message();
  auto cells = pr_cells(r);
  EXPECT_EQ(cells["with"], (std::pair<Json, Json>{nullptr, "graph-unreadable"}));
  EXPECT_EQ(cells["without"], (std::pair<Json, Json>{nullptr, "no-node"}));
}

// The node is judged before the map: a missing or empty node gives "no-node" whether or not the
// graph was read. An id mapped to an empty number ("m") and an id absent from the map ("x") read
// the same.
TEST(ListPrPairs, PairRules) {
  NodePrMap map{{"n", 3}, {"m", std::nullopt}};
  EXPECT_EQ(pr_pair(std::nullopt, std::nullopt).second, "no-node");
  EXPECT_EQ(pr_pair(std::string(), map).second, "no-node");
  EXPECT_EQ(pr_pair(std::string("n"), std::nullopt).second, "graph-unreadable");
  EXPECT_EQ(pr_pair(std::string("n"), map), (std::pair<std::optional<std::int64_t>, std::string>{3, "node"}));
  EXPECT_EQ(pr_pair(std::string("m"), map).second, "no-pr");
  EXPECT_EQ(pr_pair(std::string("x"), map).second, "no-pr");
}

// A marker needs a requested model and an observed one that differ. Equal names, no request, or an
// observation without a transcript give none.
TEST(ModelSubstitution, OnlyASubstitutedModelGivesAMarker) {
  Json observed{{"kind", "observed"}, {"model", "gpt-5"}};
  EXPECT_EQ(model_substitution_marker(std::string("claude-opus-4"), observed),
            (Json{{"requested", "claude-opus-4"}, {"observed", "gpt-5"}}));
  EXPECT_EQ(model_substitution_marker(std::string("gpt-5"), observed), std::nullopt);
  EXPECT_EQ(model_substitution_marker(std::nullopt, observed), std::nullopt);
  EXPECT_EQ(model_substitution_marker(std::string("gpt-5"), Json{{"kind", "no-transcript"}}), std::nullopt);
}

// The receipt path decides between the states "reaped" and "removed", so the flag picks the state
// the row will show.
removals::Removal gone(std::string name, std::string at, bool receipt) {
  removals::Removal m;
  m.name = std::move(name);
  m.reaped_at = std::move(at);
  if (receipt) m.receipt = "/h/reap-receipts/claude-x.json";
  return m;
}

// Order goes by instant, not by text: 10:00 at +02:00 is 08:00Z and therefore older than 09:30Z,
// although its text sorts later. The two unparsable stamps go last and keep the order they were
// given in.
TEST(RetiredRows, NewestInstantFirstUnparsedLast) {
  auto rows = retired_rows({gone("bad", "yesterday", false), gone("ten", "2026-03-01T10:00:00+02:00", true),
                            gone("nine", "2026-03-01T09:30:00Z", false), gone("bad2", "", false)});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "nine");
  EXPECT_EQ(rows[1]["name"], "ten");
  EXPECT_EQ(rows[2]["name"], "bad");
  EXPECT_EQ(rows[3]["name"], "bad2");
  EXPECT_EQ(rows[1]["state"], "reaped");
  EXPECT_EQ(rows[1]["receipt"], "/h/reap-receipts/claude-x.json");
  EXPECT_EQ(rows[0]["state"], "removed");
  EXPECT_TRUE(rows[0]["receipt"].is_null());
  for (const char* k : {"cause", "cause_at", "basis"}) EXPECT_EQ(rows[0][k], "not recorded") << k;
  // The key order is part of what is checked: the Json type keeps keys as they were inserted, so
  // reordering the assignments in `retired_rows` fails here.
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "harness", "session_id", "short_id", "cwd", "state", "reaped_at",
                                            "cause", "cause_at", "basis", "node", "resume", "receipt"}));
}

// The same journalled removal is on disk for both requests, so the difference between the two
// answers comes from the `all` parameter. The event's name is served as the cause and its reason
// as the basis.
TEST(RetiredRows, OnlyAListOfAllReadsTheRemovals) {
  const fs::path home = paths::AgentsHome::from_env().path();
  events::EventEmitter em(home / "events.jsonl", "daemon");
  // A removal no receipt accounts for, as the registry's removal accounting journals it.
  ASSERT_TRUE(em.emit("registry_row_removed", Json{{"name", "old"}, {"harness", "claude"}, {"harness_session_id", "s-1"},
                                                   {"reason", "asked"}, {"receipt_staged", false}}));
  add_agents({{"live", std::nullopt}});
  auto plain = handle_list_with_truth(no_truth, home_ctx(), list_request());
  EXPECT_EQ((*plain.result)["retired_sessions"], Json::array());
  EXPECT_EQ((*plain.result)["retired_count"], 0);
  auto all = handle_list_with_truth(no_truth, home_ctx(), list_request({{"all", true}}));
  ASSERT_EQ((*all.result)["retired_count"], 1);
  EXPECT_EQ((*all.result)["retired_sessions"][0]["name"], "old");
  EXPECT_EQ((*all.result)["retired_sessions"][0]["cause"], "registry_row_removed");
  EXPECT_EQ((*all.result)["retired_sessions"][0]["basis"], "asked");
  EXPECT_EQ((*all.result)["retired_sessions"][0]["state"], "removed");
}

}  // namespace extras_testing
}  // namespace jiv::daemon::list_rows
