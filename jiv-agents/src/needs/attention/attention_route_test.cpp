/*
 * Exercises the router on a small hand-built snapshot, plus one load from disk that must fail. The
 * builders make graph nodes, teams, registry rows, items and askers; the snapshot helper joins
 * them through from_parts, so routing needs no files. The table then compares whole routings,
 * which makes each unset field an expectation too. The fixtures depend on each other: changing a
 * node, a team or the team order shifts the expected owner in several cases.
 */
#include "needs/attention/attention_route.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::attention_route {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// Routing and outside the unnamed one; failures then show the fields, with a dash for an unset
// one.
void PrintTo(const Routing& r, std::ostream* os) {
  auto f = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  *os << "{session " << f(r.session_name) << ", harness " << f(r.harness) << ", model " << f(r.model) << ", epic "
      << f(r.epic) << ", team " << f(r.team) << ", lead " << f(r.lead) << "}";
}

namespace {

// The parent is written even when empty, which ends a chain, while an empty project is left out so
// that the entry has no such member.
Json node(const std::string& id, const std::string& type, const std::string& parent, const std::string& project = "") {
  Json e{{"id", id}, {"type", type}, {"parent", parent}};
  if (!project.empty()) e["project"] = project;
  return e;
}

territory::Team team(const std::string& scope, const std::string& lead, std::uint8_t level) {
  territory::Team t;
  t.scope = scope;
  t.name = lead;
  t.role_level = level;
  return t;
}

// Each row is reachable in a different way: w1 by session id, w2 by harness session id, w3 by
// alias. The scope of w1 is unsorted and repeats beta, so its canonical form "beta,zeta" differs
// from the stored text.
state::Registry registry() {
  state::Registry r;
  state::RegistryEntry w1;
  w1.name = "w1";
  w1.session_id = "sid-1";
  w1.harness = "claude";
  w1.model = "opus";
  w1.role_scope = "zeta, beta,beta";
  state::RegistryEntry w2;
  w2.name = "w2";
  w2.harness_session_id = "hsid-2";
  w2.harness = "codex";
  w2.node = "n-own";
  state::RegistryEntry w3;
  w3.name = "w3";
  w3.aliases = {"w3a"};
  w3.session_id = "sid-3";
  r.agents = {w1, w2, w3};
  return r;
}

// Two nested epics tell the outer from the inner, a and b are each other's parent, and n-p has a
// project but no parent.
const std::vector<Json> kEntries = {
    node("e-outer", "epic", ""), node("e-inner", "epic", "e-outer"), node("n-1", "task", "e-inner", "alpha"),
    node("n-own", "task", "e-inner"), node("a", "task", "b"), node("b", "task", "a"), node("n-p", "task", "", "alpha"),
};

// The third team claims e-inner too late and must not displace lead-epic. The key "al" has no
// workspace path, so it yields no alias; "alpha-repo" is the one alias. Extra teams come after the
// fixed ones.
Router snapshot(std::vector<territory::Team> extra = {}) {
  std::vector<territory::Team> teams = {team("n-own", "lead-own", 2), team("e-inner", "lead-epic", 2),
                                        team("e-inner,x", "lead-late", 3), team("alpha", "lead-alpha", 1)};
  teams.insert(teams.end(), extra.begin(), extra.end());
  return Router::from_parts(kEntries, teams, {{"alpha", "alpha"}, {"al", "alpha"}}, {{"alpha", "/w/alpha-repo"}},
                            registry());
}

attention::AttentionItem item(std::optional<std::string> node_id, std::vector<std::string> blocks = {},
                              std::optional<attention::Asker> asker = std::nullopt, std::string project = "") {
  attention::AttentionItem i;
  i.id = "q-1";
  i.kind = "question";
  i.node = std::move(node_id);
  i.blocks = std::move(blocks);
  i.asker = std::move(asker);
  i.project = std::move(project);
  return i;
}

attention::Asker asker(const std::string& handle, std::optional<std::string> session,
                       std::optional<std::string> harness = std::nullopt) {
  attention::Asker a;
  a.handle = handle;
  a.session_id = std::move(session);
  a.harness = std::move(harness);
  return a;
}

TEST(AttentionRouter, ItemsRouteToTheirAskerEpicTeamAndLead) {
  // Expected when neither asker nor node is known: alpha is the sole project team, so it owns the
  // item.
  const Routing only_project_team{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "alpha", "lead-alpha"};
  struct Case {
    const char* name;
    attention::AttentionItem item;
    Routing want;
  } cases[] = {
      {"blocks starting with an empty text is no node, whatever node says", item("n-own", {"", "n-1"}),
       only_project_team},
      {"a node of none is no node", item("none"), only_project_team},
      {"nested epics give the outer one; the first team of a contested scope keeps it", item("n-1"),
       {std::nullopt, std::nullopt, std::nullopt, "e-outer", "e-inner", "lead-epic"}},
      {"the node's own team beats its epic's", item(std::nullopt, {"n-own"}),
       {std::nullopt, std::nullopt, std::nullopt, "e-outer", "n-own", "lead-own"}},
      {"a role scope naming no team is its canonical scope with no lead", item(std::nullopt, {}, asker("", "sid-1")),
       {"w1", "claude", "opus", std::nullopt, "beta,zeta", std::nullopt}},
      {"the asker's row found by harness session, its node's chain", item(std::nullopt, {}, asker("", "hsid-2")),
       {"w2", "codex", std::nullopt, "e-outer", "n-own", "lead-own"}},
      {"the asker found by alias, the item's project through its workspace alias",
       item(std::nullopt, {}, asker("w3a", "unknown-sid"), "alpha-repo"),
       {"w3", std::nullopt, std::nullopt, std::nullopt, "alpha", "lead-alpha"}},
      {"an asker the registry does not know keeps its handle and harness",
       item(std::nullopt, {}, asker("ghost", std::nullopt, "gemini")),
       {"ghost", "gemini", std::nullopt, std::nullopt, "alpha", "lead-alpha"}},
      {"a node's own project gives its project team before the item's", item("n-p", {}, std::nullopt, "beta"),
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "alpha", "lead-alpha"}},
      {"an unknown node with a project no team holds routes nowhere", item("n-unknown", {}, std::nullopt, "al"),
       Routing{}},
  };
  const Router router = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For n-1 the chain is n-1, e-inner, e-outer: the nearest team sits on e-inner, the outermost
    // epic is e-outer, and the node's project alpha is not consulted.
    EXPECT_EQ(router.route(c.item), c.want);
  }
  // With two project teams nothing is guessed.
  const Router two = snapshot({team("beta", "lead-beta", 0)});
  // Level 0 is below 2, so beta joins alpha among the project teams and the sole-team fallback no
  // longer applies.
  EXPECT_EQ(two.route(item(std::nullopt)), Routing{});
  EXPECT_EQ(router.parent_chain("a"), (std::vector<std::string>{"a", "b"})) << "a cycle stops the chain";
  EXPECT_EQ(router.parent_chain("n-1"), (std::vector<std::string>{"n-1", "e-inner", "e-outer"}));
  EXPECT_EQ(router.entry_type("e-inner"), "epic");
  // n-own was built without a project, so the member is absent rather than empty.
  EXPECT_EQ(router.entry_project("n-own"), std::nullopt);
}

// The load reads the graph before the registry, so this message also shows that the graph step
// passed.
TEST(AttentionRouter, AnUnreadableRegistryFailsTheLoad) {
  const fs::path registry = jiv::testing::tree() / "agents" / "registry.json";
  fs::create_directories(registry);  // a directory where the registry file goes
  auto loaded = Router::load(jiv::testing::tree(), registry);
  ASSERT_FALSE(loaded);
  // Searching backward from position 0 can match only at the start, which makes this a prefix
  // check; the text between the brackets is left open.
  EXPECT_EQ(loaded.error().rfind("attention_route: registry unreadable (", 0), 0u) << loaded.error();
  EXPECT_EQ(loaded.error().back(), ')');
}

}  // namespace
}  // namespace jiv::attention_route
