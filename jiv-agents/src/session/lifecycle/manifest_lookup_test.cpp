#include "session/lifecycle/manifest_lookup.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::manifest_lookup {
namespace {

namespace fs = std::filesystem;

TEST(ParseManifestIdentity, FirstKeyWinsAndNullIsAbsent) {
  auto m = parse_manifest_identity(
      "---\n"
      "harness: codex\n"
      "  claude_session_id:   \"abc\"  \n"
      "codex_thread_id: null\n"
      "harness: claude\n"
      "jiv_id: j-1\n"
      "---\n"
      "# Body\n"
      "harness_session_id: from-the-body\n"
      "not a key line\n");
  EXPECT_EQ(m.harness, "codex");
  EXPECT_EQ(m.claude_session_id, "abc");
  EXPECT_EQ(m.codex_thread_id, "");
  EXPECT_EQ(m.harness_session_id, "from-the-body");
  EXPECT_EQ(m.jiv_id, "j-1");
  EXPECT_EQ(m.owner_cwd, "");
}

TEST(ManifestIdentity, TranscriptKeyAndMatching) {
  struct Case {
    ManifestIdentity m;
    const char* key;
  } cases[] = {
      {{"", "h", "c", "t", "", ""}, "h"},
      {{"", "", "c", "t", "", ""}, "c"},
      {{"", "", "", "t", "", ""}, "t"},
      {{"", "", "", "", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.transcript_key(), c.key);
  ManifestIdentity m{"", " s-1 ", "", "t-2", "", ""};
  EXPECT_TRUE(m.matches("s-1"));
  EXPECT_TRUE(m.matches(" t-2\n"));
  EXPECT_FALSE(m.matches("s-"));
  EXPECT_FALSE(m.matches("  "));
}

int git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv).exit_code;
}

TEST(FindManifest, LooksInTheDirectoryAndEveryWorktree) {
  const fs::path repo = testing::tree() / "repo";
  const fs::path wt = testing::tree() / "wt-feature";
  fs::create_directories(repo);
  testing::EnvScope env({{"GIT_AUTHOR_NAME", "t"},
                         {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                         {"GIT_COMMITTER_NAME", "t"},
                         {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
  ASSERT_EQ(git(repo, {"init", "-q"}), 0);
  ASSERT_EQ(git(repo, {"commit", "-q", "--allow-empty", "-m", "root"}), 0);
  ASSERT_EQ(git(repo, {"worktree", "add", "-q", "-b", "feature", wt.string()}), 0);
  testing::write_file(repo / ".jiv/target-state.md", "harness_session_id: main-session\n");
  testing::write_file(wt / ".jiv/target-state.md", "codex_thread_id: wt-thread\n");

  struct Case {
    const char* id;
    std::optional<fs::path> owner;
  } cases[] = {{"main-session", repo}, {"wt-thread", wt}, {"unknown", std::nullopt}};
  for (const fs::path& from : {repo, wt}) {
    for (const auto& c : cases) {
      auto r = find_manifest_in(from, c.id);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->has_value(), c.owner.has_value()) << c.id << " from " << from;
      if (c.owner) {
        EXPECT_TRUE(fs::equivalent((*r)->owner_cwd, *c.owner)) << c.id << " from " << from;
      }
    }
  }
  // Outside any repository only the directory itself is read.
  const fs::path lone = testing::tree() / "lone";
  testing::write_file(lone / ".jiv/target-state.md", "owner_cwd: /recorded\nclaude_session_id: lone-s\n");
  auto r = find_manifest_in(lone, "lone-s");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->owner_cwd, "/recorded");
}

}  // namespace
}  // namespace jiv::manifest_lookup
