/*
 * Checks how a level and a theme become a rank label, and that theme_for finds a team by its
 * canonical scope or answers none.
 */
#include "teams/names/team_store.h"
#include "teams/names/team_theme.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::team_names {
namespace {

namespace t = jiv::testing;

TEST(TeamTheme, RankLabels) {
  // Levels 0 and 2 put the theme in place of the name when there is one; levels 1 and 3 keep the
  // name even with a theme set.
  struct Case {
    uint32_t level;
    std::optional<std::string> theme;
    std::string want;
  } cases[] = {
      {0, "Sea", "Chief of Sea"}, {0, std::nullopt, "Chief of a,b"}, {1, "Sea", "Head of a,b"},
      {2, "Sea", "Lead of Sea"},  {2, std::nullopt, "Lead of a,b"},  {3, "Sea", "L3 a,b"},
  };
  for (const auto& c : cases) EXPECT_EQ(title(c.level, "a,b", c.theme), c.want) << c.level;
}

TEST(TeamTheme, ThemeComesFromTheCanonicalScope) {
  auto store = t::tree() / "home/.jiv/agents/team_names.json";
  EXPECT_EQ(theme_for(store, "a,b"), std::nullopt);  // no store yet
  t::write_file(store, R"({"version":1,"teams":{"a,b":{"name":"Old","generation":1,"theme":"sea"},)"
                       R"("c":{"name":"C","generation":1}}})");
  EXPECT_EQ(theme_for(store, " b ,a"), "sea");
  EXPECT_EQ(theme_for(store, "c"), std::nullopt);
  EXPECT_EQ(theme_for(store, "zzz"), std::nullopt);
  // A store that does not parse answers none, just like a missing one.
  t::write_file(store, "{not json");
  EXPECT_EQ(theme_for(store, "a,b"), std::nullopt);
}

}  // namespace
}  // namespace jiv::team_names
