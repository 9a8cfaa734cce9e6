/*
 * Checks the setup run's paths, its configuration writes and its markers against a temporary tree.
 * Environment variables and the working directory are changed through scope objects that put them
 * back, since both belong to the whole process. Configuration writes go to a fake jiv-py program,
 * which logs its calls and can be told to fail.
 */
#include "install/setup_run/writes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/testkit/test_env.h"
#include "base/version/version.h"

namespace jiv::setup_run {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using testing::fake_bin;
using testing::read_file;
using testing::tree;
using testing::write_file;

// The working directory for one scope.
class CwdScope {
 public:
  // The old directory is saved before the change, and the destructor returns to it even when an
  // ASSERT leaves the test early.
  explicit CwdScope(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdScope() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(SetupRepoRoot, GivenRootStandsAsItIs) {
  // The path doesn't exist, which shows that a given root is neither checked nor searched from.
  EnvScope env("JIV_REPO_ROOT", "/no/such/repo");
  EXPECT_EQ(repo_root(), fs::path("/no/such/repo"));
}

TEST(SetupRepoRoot, SearchesUpwardForAnyDotGitEntry) {
  EnvScope env("JIV_REPO_ROOT", "");  // empty acts as unset
  fs::path repo = tree() / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "a" / "b");
  {
    CwdScope cwd(repo / "a" / "b");
    EXPECT_EQ(repo_root(), repo);
  }
  fs::path wt = tree() / "wt";
  // In a linked worktree .git is a file that points elsewhere, so the search must accept more than
  // a directory.
  write_file(wt / ".git", "gitdir: /elsewhere/.git/worktrees/wt\n");
  fs::create_directories(wt / "src");
  {
    CwdScope cwd(wt / "src");
    EXPECT_EQ(repo_root(), wt);
  }
  fs::path outside = tree() / "outside";
  fs::create_directories(outside);
  CwdScope cwd(outside);
  // This holds only while no ancestor of tree() has a .git entry of its own.
  EXPECT_EQ(repo_root(), fs::path("."));
  EXPECT_EQ(slug_prefix(repo_root()), "");
}

TEST(SetupSlugPrefix, Table) {
  // "My_Repo-2" loses its punctuation, and "the-big-project" stops after seven kept characters as
  // "thebigp". Accented letters and invalid bytes are dropped, not transliterated. The literal
  // with \xff is split in two because the c and d after it would otherwise be read as part of the
  // hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {"/work/My_Repo-2", "myrepo2"},   {"/work/jiv", "jiv"},       {"the-big-project", "thebigp"},
      {".", ""},                        {"/", ""},                  {"/work/repo/..", ""},
      {"/work/___", ""},                {"/work/Caf\xc3\xa9X", "cafx"}, {"/work/ab\xff" "cd", "abcd"},
      {"/work/repo/", "repo"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(slug_prefix(path), want) << path;
}

// Gives each test its own state root, repository root and log directory for the fake, so the
// expected paths can be built from tree().
class SetupConfigSet : public ::testing::Test {
 protected:
  EnvScope env{{{"JIV_FAKE_DIR", (tree() / "fake").string()},
                {"JIV_STATE_DIR", (tree() / "state").string()},
                {"JIV_REPO_ROOT", (tree() / "repo").string()}}};
};

TEST_F(SetupConfigSet, GlobalAndLocalWritesNameTheirFile) {
  auto global = config_set(fake_bin("jiv-py"), "agents.max_live", "6", false);
  ASSERT_TRUE(global) << global.error();
  EXPECT_EQ(*global, tree() / "state" / "config.toml");
  auto local = config_set(fake_bin("jiv-py"), "backlog.id_prefix", "myrepo2", true);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, tree() / "repo" / ".jiv" / "config.toml");
  // Both calls end up in one log in call order, and its last word shows whether --local was
  // passed.
  EXPECT_EQ(read_file(tree() / "fake" / "config-set.txt"),
            "agents.max_live 6 global\nbacklog.id_prefix myrepo2 local\n");
}

TEST_F(SetupConfigSet, FailuresCarryTheExitAndTrimmedStderr) {
  {
    EnvScope knobs{{{"FAKE_JIV_PY_EXIT", "1"}, {"FAKE_JIV_PY_STDERR", "  jiv: config needs the front end\n\n"}}};
    auto r = config_set(fake_bin("jiv-py"), "backlog.id_prefix", "x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`jiv config set backlog.id_prefix` exited 1: jiv: config needs the front end");
  }
  {
    // A crash leaves no exit code, hence the -1. Only the start of the message is compared.
    EnvScope knobs("FAKE_JIV_PY_CRASH", "1");
    auto r = config_set(fake_bin("jiv-py"), "guards.preset", "standard", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("`jiv config set guards.preset` exited -1:")) << r.error();
  }
  // A program that can't be started gives the system's error text, without backquotes or an exit
  // code.
  auto missing = config_set(tree() / "no-such-program", "agents.max_live", "6", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "jiv config set agents.max_live: No such file or directory");
  // None of the three failed calls left a log entry.
  EXPECT_FALSE(fs::exists(tree() / "fake" / "config-set.txt"));
}

TEST(SetupMarkers, PathsUnderTheStateRootAndTheRepository) {
  EnvScope env("JIV_STATE_DIR", (tree() / "state").string());
  EXPECT_EQ(global_marker(), tree() / "state" / "sidecar" / "setup-done");
  EXPECT_EQ(project_marker("/r"), fs::path("/r/.jiv/setup.done"));
  EXPECT_EQ(global_config_path(), tree() / "state" / "config.toml");
  EXPECT_EQ(project_config_path("/r"), fs::path("/r/.jiv/config.toml"));
}

TEST(SetupMarkers, WriteMakesParentsAndReplacesTheLine) {
  fs::path marker = tree() / "deep" / "er" / "setup.done";
  write_marker(marker);
  // regex_match must cover the whole text, so the second write would fail the test if it appended
  // a line instead of replacing it.
  write_marker(marker);
  std::string text = read_file(marker);
  const std::regex line("jiv " + std::string(version::text()) + R"( \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // A parent that is a file: nothing is written and nothing fails.
  write_file(tree() / "flat", "x");
  write_marker(tree() / "flat" / "setup.done");
  EXPECT_FALSE(fs::exists(tree() / "flat" / "setup.done"));
}

TEST(SetupMarkers, UtcNowForm) {
  EXPECT_TRUE(std::regex_match(utc_now(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << utc_now();
}

}  // namespace
}  // namespace jiv::setup_run
