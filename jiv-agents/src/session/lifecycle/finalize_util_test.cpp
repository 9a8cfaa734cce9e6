#include "session/lifecycle/finalize_util.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(RepoIdentity, FromRemoteUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> slug, identity;
  };
  const Case cases[] = {
      {"git@github.com:Owner/Repo.git", "Repo", "github.com/owner/repo"},
      {"https://user:pw@GitHub.COM/owner/repo/", "repo", "github.com/owner/repo"},
      {"ssh://git@host.example:2222/owner/repo.git", "repo", "host.example/owner/repo"},
      {"https://gitlab.com/group/sub/name.git", "name", "gitlab.com/group/sub/name"},
      {"/srv/git/repo.git", "repo", std::nullopt},
      {"file:///srv/git/repo.git", "repo", std::nullopt},
      {"https://host/only", "only", std::nullopt},
      {"git@host:123/repo.git", "repo", std::nullopt},
      {"plainword", "plainword", std::nullopt},
      {"https://host/owner/.git", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slug_from_url(c.url), c.slug) << c.url;
    EXPECT_EQ(repo_identity_from_url(c.url), c.identity) << c.url;
  }
}

TEST(FinalizeUtil, GitSettingsEnvAndTime) {
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q . && git remote add origin git@github.com:o/r.git").c_str()), 0);
  EXPECT_EQ(slug_from_git_remote(repo), "r");
  EXPECT_EQ(repo_identity_from_git_remote(repo), "github.com/o/r");
  EXPECT_FALSE(slug_from_git_remote(tree() / "nowhere"));
  write_file(tree() / "c.toml", "[paths]\nhandoffs_dir = \"NULL\"\nnumber = 3\nok = \"/h\"\n");
  EXPECT_FALSE(read_path_setting(tree() / "c.toml", "handoffs_dir"));
  EXPECT_FALSE(read_path_setting(tree() / "c.toml", "number"));
  EXPECT_EQ(read_path_setting(tree() / "c.toml", "ok"), "/h");
  jiv::testing::EnvScope env({{"JIV_CONFIG", " Null"}, {"JIV_HOME", std::nullopt}});
  EXPECT_FALSE(env_dir_unless_null("JIV_CONFIG"));
  EXPECT_EQ(parse_utc_epoch("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(loop_state_root(fs::path("/p")), fs::path("/p/.jiv"));
  EXPECT_FALSE(loop_state_root(std::nullopt));
}

TEST(FinalizeUtil, RunLogLeavesALinkedOldLogAlone) {
  fs::path cwd = tree() / "w";
  fs::create_directories(cwd / ".jiv");
  fs::create_symlink(tree() / "elsewhere.jsonl", cwd / ".jiv" / "run-log.jsonl");
  fs::path p = run_log_path(cwd);
  EXPECT_EQ(p.filename(), "run-log.jsonl");
  EXPECT_NE(p, cwd / ".jiv" / "run-log.jsonl");
  fs::remove(cwd / ".jiv" / "run-log.jsonl");
  write_file(cwd / ".jiv" / "run-log.jsonl", "old\n");
  fs::path moved = run_log_path(cwd);
  EXPECT_EQ(moved, p);
  EXPECT_EQ(jiv::testing::read_file(moved), "old\n");
}

}  // namespace
}  // namespace jiv::finalize
