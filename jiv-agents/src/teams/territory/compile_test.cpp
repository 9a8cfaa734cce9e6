// Scopes compiled into node ids, their refusal texts, and the owners of nodes
// that several teams cover.
#include "teams/territory/compile.h"

#include <gtest/gtest.h>

namespace jiv::territory {
namespace {

using json_text::Json;

// An omitted value is stored as a JSON null under its key, not left out, so the tests cover the
// path where a column is present but holds no text.
Json node(const std::string& id, std::optional<std::string> type, std::optional<std::string> parent,
          std::optional<std::string> project) {
  Json e = Json::object();
  e["id"] = id;
  e["type"] = type ? Json(*type) : Json(nullptr);
  e["parent"] = parent ? Json(*parent) : Json(nullptr);
  e["project"] = project ? Json(*project) : Json(nullptr);
  return e;
}

// Alpha (short name pa) and Beta; epic E1 of Alpha with a child epic E2 and a
// grandchild in Beta; a task T2 under E1; A and C form a parent cycle with E3.
GraphEntries graph() {
  // T2 carries the short name "pa" while its siblings say "Alpha", which forces project
  // compilation to resolve the graph's spelling as well as the scope's. X sits under an Alpha epic
  // but belongs to Beta, so project and epic scopes disagree about it.
  return {node("E1", "epic", std::nullopt, "Alpha"), node("E2", "epic", "E1", "Alpha"),
          node("X", "task", "E2", "Beta"),           node("T2", "task", "E1", "pa"),
          node("B1", "task", std::nullopt, "Beta"),  node("N1", std::nullopt, std::nullopt, "Alpha"),
          node("E3", "epic", "A", "Beta"),           node("A", "story", "E3", "Beta")};
}

// Full names map to themselves because a scope member counts as a project only when it is a key
// here; without the "Alpha" entry the scope "Alpha" would be looked up as a node id.
const ProjectMap kMap = std::map<std::string, std::string>{{"Alpha", "Alpha"}, {"pa", "Alpha"}, {"Beta", "Beta"}};

TEST(CompileTerritory, ResolvesScopesIntoNodeSets) {
  // The resolved column pins the canonical form: "Alpha,pa" collapses to one name, and " Beta ,
  // Alpha" comes back trimmed and sorted.
  const struct {
    std::string scope, resolved;
    std::set<std::string> nodes;
  } cases[] = {
      {"pa", "Alpha", {"E1", "E2", "T2", "N1"}},  // a short name and nodes under either spelling
      {"Alpha,pa", "Alpha", {"E1", "E2", "T2", "N1"}},
      {" Beta , Alpha", "Alpha,Beta", {"E1", "E2", "T2", "N1", "X", "B1", "E3", "A"}},
      {"E1", "E1", {"E1", "E2", "X", "T2"}},  // descendants of any project
      {"E2,E1", "E1,E2", {"E1", "E2", "X", "T2"}},
      {"E3", "E3", {"E3", "A"}},  // a parent cycle ends the walk
  };
  const GraphEntries g = graph();
  for (const auto& c : cases) {
    auto r = compile_territory(c.scope, g, kMap);
    ASSERT_TRUE(r) << c.scope << ": " << r.error();
    EXPECT_EQ(r->scope, c.resolved) << c.scope;
    EXPECT_EQ(r->nodes, c.nodes) << c.scope;
    // A refusal turns into an empty set, which matches no case in the table, so it shows up as a
    // mismatch.
    EXPECT_EQ(compile_scope_ids(c.scope, g, kMap).value_or(std::set<std::string>{}), c.nodes) << c.scope;
  }
}

TEST(CompileTerritory, RefusesWithTheTextThatNamesTheFix) {
  const GraphEntries g = graph(), none;
  const ProjectMap no_map = Err(std::string("no work.workspaces in any candidate config.toml"));
  // The pairs of scope and inputs fix which check speaks first. "zz" gets a different text with
  // and without nodes in the graph, and the member with a quote, a tab and the two bytes of U+0085
  // shows that such characters are escaped in the message.
  const struct {
    std::string scope;
    const GraphEntries* entries;
    const ProjectMap* map;
    std::string error;
  } cases[] = {
      {" , ", &g, &kMap, "a team needs a scope: name an epic or a project"},
      {"E1", &g, &no_map, "no work.workspaces in any candidate config.toml"},
      {"T2", &g, &kMap, "team scope \"T2\" is not an epic in the graph"},
      {"N1", &g, &kMap, "team scope \"N1\" is not an epic in the graph"},
      {"zz", &g, &kMap,
       "\"zz\" is neither a configured project nor a backlog node; nothing to lead over (check for a typo)"},
      {"zz", &none, &kMap, "the graph read returned 0 nodes, so \"zz\" is unknown, not absent"},
      {"z\"\t\xc2\x85y", &g, &kMap,
       "\"z\\\"\\t\\u{85}y\" is neither a configured project nor a backlog node; nothing to lead over (check for a "
       "typo)"},
      {"E1,pa", &g, &kMap,
       "a multi-scope team rules PROJECTS or EPICS, never both at once: E1 (an epic), Alpha (a project). Name "
       "projects only (a portfolio) or epics only (a set)."},
      {"Beta,T2,N1,qq", &g, &kMap,
       "a multi-scope team rules PROJECTS or EPICS, never both at once: Beta (a project), T2 (a task, not an "
       "epic), N1 (a node, not an epic), qq (not a configured project or a known node). Name projects only (a "
       "portfolio) or epics only (a set)."},
      {"E1,T2", &g, &kMap,
       "\"T2\" is a task, not an epic. Implementers get no teams - a single node is work, not a territory. Team "
       "the epic above it, or its project."},
      {"E1,qq,T2", &g, &kMap,
       "\"qq\" is neither a configured project nor a backlog node; nothing to lead over (check for a typo)"},
      {"qq,E1", &none, &kMap, "the graph read returned 0 nodes, so \"qq\" is unknown, not absent"},
  };
  for (const auto& c : cases) {
    auto r = compile_territory(c.scope, *c.entries, *c.map);
    // An unexpected success ends the test here, before error() is asked of a result that has none.
    ASSERT_FALSE(r) << c.scope;
    EXPECT_EQ(r.error(), c.error) << c.scope;
  }
}

TEST(MemberNotFound, KeepsTheMessageOnlyWhenTheGraphHadNodes) {
  EXPECT_EQ(member_not_found("x", true, "kept"), "kept");
  EXPECT_EQ(member_not_found("x", false, "kept"), "the graph read returned 0 nodes, so \"x\" is unknown, not absent");
}

TEST(NodeOwners, TheMostSpecificTeamOwnsANode) {
  // The last number is the level that ranks the teams. They are tried as E1, zz, Alpha, Beta, then
  // "Alpha,Beta", whatever their order in this list.
  const std::vector<Team> teams = {
      {"Alpha", "lead-a", std::nullopt, 1}, {"Alpha,Beta", "portfolio", std::nullopt, 0},
      {"Beta", "lead-b", std::nullopt, 1},  {"E1", "epic-lead", std::nullopt, 2},
      {"zz", "lost", std::nullopt, 2},
  };
  const NodeOwners o = node_owners(teams, graph(), kMap);
  // E1 takes its four nodes first, X among them despite its Beta project. Alpha is left with N1
  // and Beta with B1, E3 and A, so the portfolio at level 0 owns nothing.
  const std::map<std::string, std::string> want = {
      {"E1", "E1"},    {"E2", "E1"},   {"X", "E1"},    {"T2", "E1"},  // the epic team first
      {"N1", "Alpha"}, {"B1", "Beta"}, {"E3", "Beta"}, {"A", "Beta"},
  };
  EXPECT_EQ(o.owners, want);
  // Asserted and not just expected, since the next line reads the first element.
  ASSERT_EQ(o.failures.size(), 1u);
  EXPECT_EQ(o.failures[0].first, "zz");
  // Two project teams over one project: the scope that sorts first owns it.
  const NodeOwners two =
      node_owners({{"Beta", "b", std::nullopt, 1}, {"Alpha,Beta", "a", std::nullopt, 1}}, graph(), kMap);
  // Both teams have level 1 and cover B1, so the scope text decides, and "Alpha,Beta" sorts before
  // "Beta" even though it covers more.
  EXPECT_EQ(two.owners.at("B1"), "Alpha,Beta");
}

}  // namespace
}  // namespace jiv::territory
