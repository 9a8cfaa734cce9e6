#include "mux/rows/accounts.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_view {
namespace accounts_test {

namespace fs = std::filesystem;

TEST(IsolatedAccounts, RecordsOfOneText) {
  const std::optional<std::string> home = "/h";
  auto got = parse_isolated_dirs(R"(
[[accounts.records]]
id = "work"
config_dir = "~/.claude-work"
[[accounts.records]]
id = "work"
config_dir = "/second"
[[accounts.records]]
id = "blank"
config_dir = "   "
[[accounts.records]]
id = "shared"
[[accounts.records]]
id = ""
config_dir = "/x"
[[accounts.records]]
id = "  "
config_dir = "/spaces"
)",
                                 home);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (IsolatedAccount{"work", "/h/.claude-work"}));
  EXPECT_EQ(got[1].second, fs::path("/second"));  // a duplicate stays here; the listing keeps the first
  EXPECT_EQ(got[2], (IsolatedAccount{"  ", "/spaces"}));
  EXPECT_EQ(parse_isolated_dirs("[[accounts.records]]\nid = \"a\"\nconfig_dir = \"~/d\"\n", std::nullopt)[0].second,
            fs::path("~/d"));
}

TEST(IsolatedAccounts, ProvidersOnlyWhenNoAccounts) {
  const std::string providers = "[[providers.records]]\nid = \"p\"\nconfig_dir = \"/p\"\n";
  EXPECT_EQ(parse_isolated_dirs(providers, "/h").size(), 1u);
  EXPECT_TRUE(parse_isolated_dirs("[accounts]\nx = 1\n" + providers, "/h").empty());
  EXPECT_TRUE(parse_isolated_dirs("not toml [", "/h").empty());
}

TEST(IsolatedAccounts, GlobalFileOnlyFirstIdWinsAndRosterPaths) {
  fs::path dir = testing::tree() / "accounts";
  testing::write_file(dir / "config.toml",
                      "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"/global/work\"\n"
                      "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"/global/again\"\n"
                      "[[accounts.records]]\nid = \"b\"\nconfig_dir = \"/global/b\"\n");
  fs::path project = testing::tree() / "accounts-project";
  testing::write_file(project / ".jiv" / "config.toml",
                      "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"/from/the/repo\"\n");
  testing::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", (dir / "settings.yaml").string()}, {"PWD", project.string()}});
  auto got = isolated_account_dirs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (IsolatedAccount{"work", "/global/work"}));
  EXPECT_EQ(got[1], (IsolatedAccount{"b", "/global/b"}));
  EXPECT_EQ(account_config_dir("b"), fs::path("/global/b"));
  EXPECT_FALSE(account_config_dir("WORK"));
  auto rosters = isolated_roster_paths();
  ASSERT_EQ(rosters.size(), 2u);
  EXPECT_EQ(rosters[0].second, fs::path("/global/work") / "daemon" / "roster.json");
}

}  // namespace accounts_test
}  // namespace jiv::agents_view
