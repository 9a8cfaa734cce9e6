// The configured projects' names and short names.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "home/state_layout/state_layout.h"

namespace jiv::org_board::scope {
namespace {

namespace t = jiv::testing;

// The entry without a name and the plain string are skipped, so "orphan" never becomes a key. The
// short name of gamma equals its name and adds nothing.
TEST(ProjectMap, NamesAndShortNamesToTheName) {
  const auto dir = t::tree() / "w";
  t::write_file(dir / "config.toml",
                "[work.workspaces.b]\nprojects = [{name = \"beta\", short_name = \"al\"}]\n"
                "[work.workspaces.a]\nprojects = [{name = \"alpha\", short_name = \"al\"}, {name = \"gamma\", "
                "short_name = \"gamma\"}, {short_name = \"orphan\"}, \"x\"]\n");
  t::EnvScope env({{"JIV_CONFIG", (dir / "config.toml").string()}});
  auto map = project_map(dir);
  ASSERT_TRUE(map) << map.error();
  // Workspace "a" is read before "b", so its short name "al" is the one kept.
  EXPECT_EQ(*map, (std::map<std::string, std::string>{
                      {"al", "alpha"}, {"alpha", "alpha"}, {"beta", "beta"}, {"gamma", "gamma"}}));
  t::write_file(dir / "config.toml", "[work]\nworkspaces = 3\n");
  // The fallback map has one entry, so a size of 0 shows that the call succeeded with an empty map
  // rather than failing. The next step removes the key altogether, which must be an error.
  EXPECT_EQ(project_map(dir).value_or(std::map<std::string, std::string>{{"x", "x"}}).size(), 0u);
  t::write_file(dir / "config.toml", "[work]\n");
  EXPECT_EQ(project_map(dir).error(), "no work.workspaces in any candidate config.toml");
}

// The second case sets `JIV_HOME` to an empty string to show that it falls back to `HOME` just
// like an unset one.
TEST(GraphJsonPath, JivHomeThenHomeThenTheCurrentDirectory) {
  const struct {
    std::optional<std::string> jiv_home, home;
    std::filesystem::path root;
  } cases[] = {
      {"/j", "/h", "/j"},
      {"", "/h", "/h/.jiv"},
      {std::nullopt, "/h", "/h/.jiv"},
      {std::nullopt, std::nullopt, ".jiv"},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"JIV_HOME", c.jiv_home}, {"HOME", c.home}});
    // The expected path is built with the same layout function, so the test pins the choice of
    // root and not where the layout puts the file.
    EXPECT_EQ(graph_json_path(), state_layout::place(c.root, "graph.json")) << c.root;
  }
}

}  // namespace
}  // namespace jiv::org_board::scope
