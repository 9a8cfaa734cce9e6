#include "pr_watch/canonical_check/canonical_check.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::canonical_check {
namespace {

TEST(CanonicalCheck, the_main_checkout_is_canonical_and_a_linked_worktree_or_plain_directory_is_not) {
  auto repo = testing::tree() / "repo";
  std::filesystem::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv).exit_code;
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  ASSERT_EQ(git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"}), 0);
  ASSERT_EQ(git({"worktree", "add", "-q", (testing::tree() / "wt").string()}), 0);
  std::filesystem::create_directories(repo / "sub");
  EXPECT_TRUE(is_canonical_checkout(repo));
  EXPECT_TRUE(is_canonical_checkout(repo / "sub"));
  EXPECT_FALSE(is_canonical_checkout(testing::tree() / "wt"));
  EXPECT_FALSE(is_canonical_checkout(testing::tree()));
}

TEST(CanonicalCheck, the_default_branch_is_the_one_origins_head_names_from_any_worktree) {
  auto repo = testing::tree() / "origin-head";
  std::filesystem::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv).exit_code;
  };
  ASSERT_EQ(git({"init", "-q", "-b", "work"}), 0);
  ASSERT_EQ(git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"}), 0);
  EXPECT_EQ(default_branch(repo), std::nullopt);
  ASSERT_EQ(git({"update-ref", "refs/remotes/origin/trunk", "HEAD"}), 0);
  ASSERT_EQ(git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"}), 0);
  ASSERT_EQ(git({"worktree", "add", "-q", (testing::tree() / "origin-head-wt").string()}), 0);
  EXPECT_EQ(default_branch(repo), "trunk");
  EXPECT_EQ(default_branch(testing::tree() / "origin-head-wt"), "trunk");
  EXPECT_EQ(default_branch(testing::tree()), std::nullopt);
}

}  // namespace
}  // namespace jiv::canonical_check
