// Path normalisation, the workspace paths of the `work` table and the
// yes-or-no reading of a configuration value.
#include "teams/territory/workspace.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::territory {
namespace {

namespace t = jiv::testing;

TEST(NormalizePath, ExpandsHomeAndFoldsDotsLexically) {
  const struct {
    std::optional<std::string> home;
    std::string in, out;
  } cases[] = {
      {"/Users/dev", "~", "/Users/dev"},
      {"/Users/dev", "~/", "/Users/dev"},
      {"/Users/dev", "~//src/app", "/Users/dev/src/app"},
      {"/Users/dev", "~other/x", "~other/x"},
      {std::nullopt, "~/src", "~/src"},
      {"/Users/dev", "a/./b/../c", "a/c"},
      {"/Users/dev", "a//b/", "a/b"},
      {"/Users/dev", "../a/..", ".."},
      {"/Users/dev", "a/../..", ".."},
      {"/Users/dev", "../../x", "../../x"},
      {"/Users/dev", "/../a", "/a"},
      {"/Users/dev", "/", "/"},
      {"/Users/dev", "", "."},
      {"/Users/dev", ".", "."},
      {"/Users/dev", "~/code/../notes", "/Users/dev/notes"},
      {"/h\xff", "~/x", "/h\xef\xbf\xbd/x"},  // HOME read as UTF-8, bad bytes replaced
  };
  for (const auto& c : cases) {
    t::EnvScope env("HOME", c.home);
    EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
  }
}

TEST(WorkspacePaths, FirstPathMetForANameWins) {
  const auto dir = t::tree() / "w";
  t::write_file(dir / "config.toml",
                "[work.workspaces.b]\nprojects = [{name = \"p\", path = \"/from-b\"}, {name = \"q\", path = \"/q\"}]\n"
                "[work.workspaces.a]\nprojects = [{name = \"p\", path = \"/from-a/./x\"}, {name = \"\", path = \"/e\"},"
                " {name = \"np\", path = \"\"}, {name = \"bad\", path = 3}, \"str\"]\n"
                "[work.projects]\np = {path = \"/from-projects\"}\nr = {path = \"~/r\"}\ns = {path = 1}\n");
  t::EnvScope env({{"JIV_CONFIG", (dir / "config.toml").string()}, {"HOME", "/Users/dev"}});
  EXPECT_EQ(workspace_paths(dir),
            (std::map<std::string, std::string>{{"p", "/from-a/x"}, {"q", "/q"}, {"r", "/Users/dev/r"}}));
  t::write_file(dir / "config.toml", "work = 3\n");
  EXPECT_TRUE(workspace_paths(dir).empty());
}

TEST(CoerceAffirmative, OnlyPlainYesFormsAreTrue) {
  using agents_config::ConfigValue;
  const struct {
    ConfigValue v;
    bool want;
  } cases[] = {
      {ConfigValue(true), true},
      {ConfigValue(false), false},
      {ConfigValue(2), true},
      {ConfigValue(0), false},
      {ConfigValue(" yes "), true},
      {ConfigValue("on"), true},
      {ConfigValue("1"), true},
      {ConfigValue("true"), true},
      {ConfigValue("Yes"), false},
      {ConfigValue("TRUE"), false},
      {ConfigValue("0"), false},
      {ConfigValue(1.0), false},
      {ConfigValue(agents_config::ConfigArray{ConfigValue(true)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_affirmative(c.v), c.want);
}

}  // namespace
}  // namespace jiv::territory
