#include "harness/provider/provider_key.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::provider_key {
namespace {

TEST(ProviderKey, KeyFileLines) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: nothing
  };
  const Case cases[] = {
      {"K=abc\n", "abc"},           {"# K=no\n\nexport K = \"q v\" \n", "q v"},
      {"K='x'\nK=y\n", "x"},        {"KEY=nope\nK=\n", nullptr},
      {"OTHER=1\n", nullptr},       {"K=\"\"\n", nullptr},
      {"  K=trimmed  ", "trimmed"},
      // The quotation marks: every double one at either end, then every single one.
      {"export K='single'\n", "single"},
      {"K = \"spaced\"\n", "spaced"},
      {"K=\"'both'\"\n", "both"},
      {"K=\"\"''\"\n", nullptr},
      {"K='\"kept\"'\n", "\"kept\""},
      {"K=\n" "K=later\n", nullptr},
      // Comments only at a line's start, after white space.
      {"   # K=commented\nK=v # tail\n", "v # tail"},
      // "export" is a prefix only with exactly one space after it.
      {"exportK=joined\n", nullptr},
      {"export\tK=tab\n", nullptr},
      {"export   K=more\n", "more"},
      {"K=crlf\r\nOTHER=x\r\n", "crlf"},
      {"k=lower\n", nullptr},
      {"K=last-line-without-end", "last-line-without-end"},
      {"no equals\nK=after\n", "after"},
  };
  for (const auto& c : cases) {
    auto got = key_from_text(c.text, "K");
    EXPECT_EQ(got, c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.text;
  }
}

TEST(ProviderKey, EnvironmentFirstThenTheFileUnderHome) {
  auto home = jiv::testing::tree() / "keyhome";
  jiv::testing::write_file(home / "keys.env", "ROUTE_KEY=from-file\n");
  jiv::testing::EnvScope env({{"HOME", home.string()}, {"ROUTE_KEY", std::nullopt}});
  EXPECT_EQ(resolve_key("ROUTE_KEY", std::string("~/keys.env")), std::optional<std::string>("from-file"));
  EXPECT_EQ(resolve_key("ROUTE_KEY", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_key("ROUTE_KEY", std::string("~/missing.env")), std::nullopt);
  jiv::testing::EnvScope set("ROUTE_KEY", std::string("from-env"));
  EXPECT_EQ(resolve_key("ROUTE_KEY", std::string("~/keys.env")), std::optional<std::string>("from-env"));
  jiv::testing::EnvScope empty("ROUTE_KEY", std::string(""));
  EXPECT_EQ(resolve_key("ROUTE_KEY", std::string("~/keys.env")), std::optional<std::string>("from-file"));
}

// The file path's "~" forms, an unreadable or non-UTF-8 file and an empty name all
// give nothing; the first matching line decides.
TEST(ProviderKey, PathFormsAndUnreadableFilesGiveNothing) {
  namespace fs = std::filesystem;
  auto home = jiv::testing::tree() / "formshome";
  jiv::testing::write_file(home / "keys.env", "ROUTE_KEY=from-file\n=nameless\n");
  jiv::testing::write_file(home / "latin1.env", "ROUTE_KEY=caf\xe9\n");
  jiv::testing::EnvScope env({{"HOME", home.string()}, {"ROUTE_KEY", std::nullopt}});
  struct Case {
    const char* name;
    std::string path;
    const char* want;
  };
  const Case cases[] = {
      {"ROUTE_KEY", "~/keys.env", "from-file"},
      {"ROUTE_KEY", (home / "keys.env").string(), "from-file"},
      {"ROUTE_KEY", "~", nullptr},
      {"ROUTE_KEY", "~/latin1.env", nullptr},
      {"route_key", "~/keys.env", nullptr},
      {"", "~/keys.env", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_key(c.name, c.path), c.want ? std::optional<std::string>(c.want) : std::nullopt)
        << c.name << " " << c.path;
  // Without HOME a "~" path names no file, not one under the root.
  jiv::testing::EnvScope nohome("HOME", std::nullopt);
  EXPECT_EQ(resolve_key("ROUTE_KEY", std::string("~/keys.env")), std::nullopt);
}

TEST(ProviderKey, PresentOnlyWhereAKeyIsFound) {
  auto home = jiv::testing::tree() / "presenthome";
  jiv::testing::write_file(home / "keys.env", "ROUTE_KEY=from-file\nBLANK_KEY=\n");
  jiv::testing::EnvScope env({{"HOME", home.string()}, {"ROUTE_KEY", std::nullopt}, {"BLANK_KEY", std::nullopt}});
  EXPECT_TRUE(key_present("ROUTE_KEY", std::string("~/keys.env")));
  EXPECT_FALSE(key_present("ROUTE_KEY", std::nullopt));
  EXPECT_FALSE(key_present("BLANK_KEY", std::string("~/keys.env")));
  EXPECT_FALSE(key_present("MISSING_KEY", std::string("~/keys.env")));
  jiv::testing::EnvScope set("BLANK_KEY", std::string("from-env"));
  EXPECT_TRUE(key_present("BLANK_KEY", std::nullopt));
}

}  // namespace
}  // namespace jiv::provider_key

#include "harness/provider/codex_roots.h"

namespace jiv::provider {
namespace {

TEST(CodexRoots, GitDirThenGrantedDirsThenCacheWithoutRepeats) {
  namespace fs = std::filesystem;
  fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo / "sub");
  auto init = jiv::testing::run({"/usr/bin/env", "git", "-C", repo.string(), "init", "-q"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  auto git = git_common_dir(repo / "sub");
  ASSERT_TRUE(git);
  EXPECT_EQ(fs::path(*git), fs::canonical(repo / ".git"));
  EXPECT_EQ(git_common_dir(jiv::testing::tree() / "nowhere"), std::nullopt);
  // Cache candidates count only as existing directories, named canonically.
  const fs::path xdg = jiv::testing::tree() / "xdg";
  fs::create_directories(xdg / "uv");
  fs::create_directories(jiv::testing::tree() / "uv");
  jiv::testing::EnvScope env({{"JIV_WORKER_ADD_DIRS", ":/s1::/s2:/s1"},
                              {"UV_CACHE_DIR", std::nullopt},
                              {"XDG_CACHE_HOME", xdg.string()},
                              {"JIV_BIN", (jiv::testing::tree() / "no-jiv").string()}});
  EXPECT_EQ(codex_writable_roots(repo),
            (std::vector<std::string>{*git, "/s1", "/s2", fs::canonical(xdg / "uv").string()}));
  jiv::testing::EnvScope uv("UV_CACHE_DIR", (jiv::testing::tree() / "uv").string());
  EXPECT_EQ(codex_cache_roots(), (std::vector<std::string>{fs::canonical(jiv::testing::tree() / "uv").string()}));
}

}  // namespace
}  // namespace jiv::provider
