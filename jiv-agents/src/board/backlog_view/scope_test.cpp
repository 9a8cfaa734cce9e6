// The board scope's text forms (the parse of a latched or configured list, the
// wire form a client hands its server, the words that describe a scope), the
// server's reading of what it was started with, and where the backlog lives.

#include "board/backlog_view/scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::backlog_view {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// Builds a scope limited to the given names. Without names it means cards that have no project,
// the opposite end from `BoardScope{}`, which is every project.
BoardScope only(std::set<std::string> names) { return BoardScope{false, std::move(names)}; }

TEST(BoardScope, ParseAndDescribe) {
  EXPECT_EQ(parse_board_scope(" all "), BoardScope{});
  // The pieces are b, a, an empty one, a and an empty one. Blanks fall away and the set folds the
  // repeated a.
  EXPECT_EQ(parse_board_scope("b, a,,a ,"), (BoardScope{false, {"a", "b"}}));
  // An empty text is an empty list, not "all". Treating a blank variable as unset is left to the
  // functions that read the environment.
  EXPECT_EQ(parse_board_scope(""), (BoardScope{false, {}}));
  EXPECT_EQ(parse_board_scope("All"), (BoardScope{false, {"All"}})) << "only the exact word means every project";
  EXPECT_EQ(BoardScope{}.describe(), "all projects");
  EXPECT_EQ((BoardScope{false, {}}).describe(), "unscoped cards only (the scope names no project)");
  EXPECT_EQ((BoardScope{false, {"web", "api"}}).describe(), "api, web + unscoped");
}

// What the client writes has to be read by the server as the same scope, so the test checks the
// exact text first and then the way back.
TEST(BoardScope, TheWireFormIsSortedWithoutBlanksAndReadsBack) {
  EXPECT_EQ(board_scope_wire(BoardScope{}), "all");
  EXPECT_EQ(board_scope_wire(only({"b", "a"})), "a,b");
  // An upper-case Z (0x5A) comes before a lower-case a (0x61), and the blank inside "my app"
  // survives because only the ends of a name are trimmed.
  EXPECT_EQ(board_scope_wire(only({"Zed", "alpha", "my app"})), "Zed,alpha,my app") << "sorted by bytes";
  EXPECT_EQ(board_scope_wire(only({})), "");
  // "All" belongs in this list because it must come back as a project name and not turn into every
  // project.
  for (const auto& s : {BoardScope{}, only({"b", "a"}), only({"my app"}), only({"All"})})
    EXPECT_EQ(parse_board_scope(board_scope_wire(s)), s) << board_scope_wire(s);
  EXPECT_EQ(parse_board_scope(board_scope_wire(only({"all"}))), BoardScope{}) << "a lone project named all reads back as every project";
}

TEST(BoardScope, TheServerReadsTheScopeItWasStartedWith) {
  const std::string unlatched = "not latched by a client spawn (JIV_BOARD_SCOPE unset): all projects";
  // The first four values are latched, even "," which names nothing. The blank, empty, invalid
  // UTF-8 and unset ones all give the same "not latched" reason, so the description is what tells
  // " all " from no latch at all.
  struct Case {
    std::optional<std::string> value;
    BoardScope scope;
    std::string reason;
  } cases[] = {
      {" alpha , beta,, alpha ", only({"alpha", "beta"}), "latched at spawn: alpha, beta + unscoped"},
      {" all ", BoardScope{}, "latched at spawn: all projects"},
      {"All", only({"All"}), "latched at spawn: All + unscoped"},
      {",", only({}), "latched at spawn: unscoped cards only (the scope names no project)"},
      {"  \t", BoardScope{}, unlatched},
      {"", BoardScope{}, unlatched},
      {std::string("a\xff"), BoardScope{}, unlatched},
      {std::nullopt, BoardScope{}, unlatched},
  };
  for (const auto& c : cases) {
    // The variable is set inside the loop because the function reads the environment on each call.
    EnvScope env("JIV_BOARD_SCOPE", c.value);
    const auto got = board_scope_from_spawn_env();
    EXPECT_EQ(got.scope, c.scope) << c.value.value_or("<unset>");
    EXPECT_EQ(got.description, c.reason) << c.value.value_or("<unset>");
  }
}

TEST(BoardScope, AWorkspaceNamesItsProjects) {
  using Names = std::optional<std::set<std::string>>;
  // Members without a usable name are skipped one by one, so "ok" survives beside an empty name
  // and a bare 7. When no name is left, or "projects" is missing or not an array, the answer is
  // nothing and not an empty set.
  struct Case {
    std::string json;
    Names want;
  } cases[] = {
      {R"({"projects":[{"name":" web "},{"name":"api"},{"name":"web"}]})", std::set<std::string>{"api", "web"}},
      {R"({"projects":[{"name":"  "},{"other":"x"},"plain",{"name":3}]})", std::nullopt},
      {R"({"projects":[{"name":"ok"},{"name":""},7]})", std::set<std::string>{"ok"}},
      {R"({"projects":[]})", std::nullopt},
      {R"({"projects":{"name":"x"}})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"([{"name":"x"}])", std::nullopt},
      {"b, a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_projects(c.json), c.want) << c.json;
}

TEST(BoardScope, OnlyABackendOtherThanTheGraphIsOutside) {
  // The value is trimmed before it is compared but its case is kept: " graph " is the built-in
  // store and "Graph" is not. The lone byte 0xFF is not valid UTF-8 and counts as no choice.
  struct Case {
    std::optional<std::string> value;
    bool outside;
  } cases[] = {
      {std::nullopt, false}, {"", false},    {"  ", false},       {" graph ", false},
      {"Graph", true},       {"linear", true}, {" jira\t", true}, {std::string("\xff"), false},
  };
  for (const auto& c : cases) {
    EnvScope env("JIV_TRACKER_BACKEND", c.value);
    EXPECT_EQ(external_backend_selected(), c.outside) << c.value.value_or("<unset>");
  }
}

TEST(BoardScope, TheGraphPathIsTheVariableAsItStandsElseThePlacedStateFile) {
  {
    // The blanks around the path are part of the expected result: unlike the scope and backend
    // variables, this one is not trimmed.
    EnvScope env("JIV_GRAPH_JSON", " /x/g.json ");
    EXPECT_EQ(graph_path(), fs::path(" /x/g.json "));
  }
  {
    EnvScope env("JIV_GRAPH_JSON", "");
    EXPECT_EQ(graph_path(), fs::path()) << "an empty value does not fall back to the state root";
  }
  const fs::path home = testing::tree() / "home";
  {
    // The other variables that could move the state directory are cleared too, so that HOME alone
    // decides the path and the settings of the machine running the test have no say.
    EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"HOME", home.string()}, {"JIV_STATE_DIR", std::nullopt},
                  {"JIV_CONFIG", std::nullopt}, {"JIV_HOME", std::nullopt}});
    EXPECT_EQ(graph_path(), home / ".jiv" / "db" / "graph.json");
  }
  const fs::path moved = testing::tree() / "moved";
  // HOME stays set beside the moved state directory, so a lookup that ignored JIV_STATE_DIR would
  // give a different path and fail.
  EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"HOME", home.string()}, {"JIV_STATE_DIR", moved.string()}});
  EXPECT_EQ(graph_path(), moved / "db" / "graph.json") << "the graph the store writes, not one under HOME";
}

// What the board shows for each configuration: every misconfiguration shows
// every project and is marked unscoped, so nothing is hidden by mistake.
TEST(BoardScope, EachConfigurationResolvesToAScope) {
  const fs::path repo = testing::tree() / "repo";
  // The .git directory makes this folder look like a repository root to the lookup that starts
  // from it.
  fs::create_directories(repo / ".git");
  const fs::path config = testing::tree() / "scope.toml";
  // JIV_BOARD_SCOPE has to be unset, since it wins over the file and every case would otherwise
  // resolve to the same scope.
  EnvScope env({{"JIV_CONFIG", config.string()}, {"JIV_BOARD_SCOPE", std::nullopt}});
  // Scope and flag are checked together because the scope alone is ambiguous: " all " and "All"
  // both show every project, but only the second is a mistake and sets `unscoped`. "workspace: w"
  // also checks the trim after the colon.
  struct Case {
    std::string toml;
    BoardScope scope;
    bool unscoped;
  } cases[] = {
      {"", BoardScope{}, true},
      {"[mux]\nboard_scope = \" all \"\n", BoardScope{}, false},
      {"[mux]\nboard_scope = \"All\"\n", BoardScope{}, true},
      {"[project]\nid = \" web \"\n", only({"web"}), false},
      {"[mux]\nboard_scope = \"repo\"\n", BoardScope{}, true},
      {"[mux]\nboard_scope = \"workspace: w\"\n[work.workspaces]\nw = '{\"projects\":[{\"name\":\"api\"}]}'\n",
       only({"api"}), false},
      {"[mux]\nboard_scope = \"workspace:w\"\n[work.workspaces]\nw = '{\"projects\":[]}'\n", BoardScope{}, true},
  };
  for (const auto& c : cases) {
    // All cases share one path, so the settings have to be read from the file again on each call.
    testing::write_file(config, c.toml);
    const auto got = resolve_board_scope(repo);
    EXPECT_EQ(got.scope, c.scope) << c.toml;
    EXPECT_EQ(got.unscoped, c.unscoped) << c.toml;
  }
  testing::write_file(config, "[mux]\nboard_scope = \"x\\u001b\\\"y\"\n");
  EXPECT_EQ(resolve_board_scope(repo).description,
            "mux.board_scope=\"x\\u{1b}\\\"y\" is not one of repo|all|workspace:<name>, so nothing scopes the board and "
            "it shows EVERY project")
      << "the bad value quoted, its control characters escaped";
}

}  // namespace
}  // namespace jiv::backlog_view
