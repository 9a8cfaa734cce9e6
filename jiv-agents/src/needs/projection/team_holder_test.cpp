// The team holder of an item: the key it asks the owner ladder with (the node,
// else the first blocked node) and nothing when the ladder cannot be read.
#include "needs/projection/team_holder.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "needs/attention/attention.h"
#include "registry/state/update.h"

namespace jiv::attention_reply {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A root node gets an explicit JSON null as its parent, not a missing key.
json_text::Json node(const std::string& id, const std::string& type, std::optional<std::string> parent) {
  json_text::Json n = json_text::Json::object();
  n["id"] = id;
  n["type"] = type;
  n["parent"] = parent ? json_text::Json(*parent) : json_text::Json(nullptr);
  n["project"] = "Alpha";
  n["status"] = "open";
  return n;
}

// Only the node and the blocked nodes vary between cases, the two fields the key is taken from.
attention::AttentionItem item(std::optional<std::string> node, std::vector<std::string> blocks) {
  attention::AttentionItem i;
  i.id = "q-1";
  i.kind = "question";
  i.node = std::move(node);
  i.blocks = std::move(blocks);
  return i;
}

// Two live leads are registered, one on the epic "api" and one on the project "Alpha". T1 and T2
// are children of "api", so asking with either must climb to lead-api, not to the lead of the
// wider project.
TEST(TeamHolder, TheNodeElseTheFirstBlockedNode) {
  // The clock stays fixed until the test ends, so the registry write and the later lookups see the
  // same time.
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(1'700'000'000))};
  const auto home = paths::AgentsHome::from_env();
  auto written = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    // The scope gives each lead its name and session id, so the expected "lead-api" points
    // straight back to the entry with scope "api".
    for (const auto& [scope, level] : {std::pair{"api", 2}, std::pair{"Alpha", 1}}) {
      state::RegistryEntry r;
      r.name = r.short_id = std::string("lead-") + scope;
      r.cwd = "/w";
      r.harness = "claude";
      r.harness_session_id = std::string("s-") + scope;
      r.status = state::AgentStatus::Live;
      r.role_scope = scope;
      r.role_level = static_cast<std::uint8_t>(level);
      reg.agents.push_back(std::move(r));
    }
  });
  ASSERT_TRUE(written.has_value()) << written.error().message();
  t::write_file(t::tree() / "cfg" / "config.toml", "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"}]\n");
  // The setting must stay in force while the cases run, so it lives in the test's own scope.
  t::EnvScope config{"JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string()};
  graph_store::Rows nodes{node("api", "epic", std::nullopt), node("T1", "task", "api"), node("T2", "task", "api")};
  graph_store::apply_defaults(nodes, false);
  // The write reports a problem through a value that tests true, hence the false check.
  ASSERT_FALSE(graph_bench::write(org_board::scope::graph_json_path(), nodes));

  const struct {
    const char* name;
    attention::AttentionItem item;
    std::optional<std::string> want;
  } cases[] = {
      {"the node", item("T2", {"X9"}), "lead-api"},
      {"a node of none: the first blocked node", item("none", {"T1", "X9"}), "lead-api"},
      {"an empty node: the first blocked node", item("", {"T1"}), "lead-api"},
      {"no node: the first blocked node", item(std::nullopt, {"T1"}), "lead-api"},
      {"the node wins over what it blocks", item("X9", {"T1"}), std::nullopt},
      {"no key and no team seen lately: the operator, nobody", item("none", {}), std::nullopt},
  };
  // X9 is not in the graph. Paired with a good T1 it shows there is no second try: once the node
  // gives a key, the blocked nodes are not asked.
  for (const auto& c : cases) EXPECT_EQ(team_holder(c.item, t::tree()), c.want) << c.name;

  // A backlog that is not a database: the ladder cannot be read.
  const fs::path other = t::tree() / "other";
  // Plain text stands where the graph database is expected under the other home.
  t::write_file(other / "db" / "graph.db", "not a database\n");
  // Switched only after the table has run. T2 gave lead-api under the first home, so an empty
  // result now comes from the unreadable store and not from the item.
  t::EnvScope apart("JIV_HOME", other.string());
  EXPECT_EQ(team_holder(item("T2", {}), t::tree()), std::nullopt);
}

}  // namespace
}  // namespace jiv::attention_reply
