/*
 * Tests the account functions from pure parsing up to files on disk. The first two tests pass text
 * straight to the parser; the other two write a configuration into the test tree and point the
 * environment at it. `EnvScope` must be set up before the calls, because the functions read the
 * environment each time they run.
 */
#include "mux/rows/accounts.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_view {
namespace accounts_test {

namespace fs = std::filesystem;

// Six records go in and three come out: the blank directory, the missing directory and the empty
// id are skipped.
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
  // An id of two spaces counts, since ids are checked for being empty and not trimmed.
  EXPECT_EQ(got[2], (IsolatedAccount{"  ", "/spaces"}));
  // Without a home directory the tilde stays as written.
  EXPECT_EQ(parse_isolated_dirs("[[accounts.records]]\nid = \"a\"\nconfig_dir = \"~/d\"\n", std::nullopt)[0].second,
            fs::path("~/d"));
}

// An `accounts` table holding just an unrelated key still hides the `providers` records, and text
// that does not parse gives an empty list.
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
  // The project file declares `work` with another directory, and `PWD` points into that project.
  // If project files were read, the path could surface in the results below.
  fs::path project = testing::tree() / "accounts-project";
  testing::write_file(project / ".jiv" / "config.toml",
                      "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"/from/the/repo\"\n");
  // The variable names a `settings.yaml` that is never written; what matters is its directory,
  // where `config.toml` is found.
  testing::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", (dir / "settings.yaml").string()}, {"PWD", project.string()}});
  auto got = isolated_account_dirs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (IsolatedAccount{"work", "/global/work"}));
  EXPECT_EQ(got[1], (IsolatedAccount{"b", "/global/b"}));
  EXPECT_EQ(account_config_dir("b"), fs::path("/global/b"));
  // Ids are compared by exact case.
  EXPECT_FALSE(account_config_dir("WORK"));
  auto rosters = isolated_roster_paths();
  ASSERT_EQ(rosters.size(), 2u);
  EXPECT_EQ(rosters[0].second, fs::path("/global/work") / "daemon" / "roster.json");
}

// Each isolated account's roster names the workers that run in it; the first
// account listing a worker wins, and an account whose roster is missing or is
// no roster adds nothing.
TEST(IsolatedAccounts, RosterWorkersMapToTheAccountTheyRunIn) {
  // Four accounts cover the cases: `work` and `home` have rosters, `none` has no file and `junk`
  // has one that does not parse.
  const fs::path root = testing::tree() / "roster-accounts";
  testing::write_file(root / "config.toml",
                      "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + (root / "work").string() + "\"\n"
                      "[[accounts.records]]\nid = \"home\"\nconfig_dir = \"" + (root / "home").string() + "\"\n"
                      "[[accounts.records]]\nid = \"none\"\nconfig_dir = \"" + (root / "none").string() + "\"\n"
                      "[[accounts.records]]\nid = \"junk\"\nconfig_dir = \"" + (root / "junk").string() + "\"\n");
  testing::write_file(root / "work" / "daemon" / "roster.json",
                      R"({"workers":{"k1":{"sessionId":"1a2b3c4d-0000","cwd":"/w"},)"
                      R"("k2":{"sessionId":"5e6f7a8b-0000","state":"done"}}})");
  // This `k1` has a different session id from the one in `work`, but both shorten to `1a2b3c4d`,
  // so they collide and `work`, declared first, keeps it.
  testing::write_file(root / "home" / "daemon" / "roster.json",
                      R"({"workers":{"k1":{"sessionId":"1a2b3c4d-1111"},"k3":{"sessionId":"9c0d1e2f-0000"}}})");
  testing::write_file(root / "junk" / "daemon" / "roster.json", "not a roster");
  testing::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", (root / "settings.yaml").string()}});
  // The keys are the shortened session ids, not the roster's `k1` or `k3`. The worker `5e6f7a8b`
  // is absent because its state is `done`.
  const std::map<std::string, IsolatedAccount> want{{"1a2b3c4d", {"work", root / "work"}},
                                                    {"9c0d1e2f", {"home", root / "home"}}};
  EXPECT_EQ(roster_accounts(), want) << "a finished worker runs nowhere";
}

}  // namespace accounts_test
}  // namespace jiv::agents_view
