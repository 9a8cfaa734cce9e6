/*
 * Checks the slug readers and the stderr cut on plain strings, then the process runners against
 * programs that really start. A fake gh with prepared answers stands first on PATH, while git is
 * the installed one, working on a local bare repository and two clones, so no network is needed.
 * The fixture's own git calls use an absolute path, which lets a test change PATH for the code
 * under test alone.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace {

namespace fs = std::filesystem;
using testing::tree;

TEST(RemoteSlug, ssh_and_https_forms_give_one_slug_and_other_hosts_none) {
  // "repo.git/" needs both endings removed, slash first. The last four rows fail for different
  // reasons: another host, no repository, an empty owner and no text at all.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"git@github.com:Owner/repo.git", "Owner/repo"},
      {"git@github.com:Owner/repo", "Owner/repo"},
      {"git@github.com:Owner/repo/", "Owner/repo"},
      {"git@github.com:Owner/repo.git/", "Owner/repo"},
      {"https://github.com/Owner/repo.git", "Owner/repo"},
      {"https://github.com/Owner/repo", "Owner/repo"},
      {"https://github.com/Owner/repo/", "Owner/repo"},
      {"ssh://git@github.com/Owner/repo.git", "Owner/repo"},
      {"https://gitlab.com/Owner/repo.git", std::nullopt},
      {"https://github.com/Owner", std::nullopt},
      {"https://github.com//repo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(remote_slug(url), want) << url;
}

TEST(SlugFromPrUrl, only_a_pull_path_with_digits_names_a_repository) {
  // The second row shows that text before the URL and a fragment after the number do no harm. In
  // the last one the repository between the two slashes is empty.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://github.com/Owner/Repo/pull/12", "Owner/Repo"},
      {"see https://github.com/o/r/pull/3#discussion", "o/r"},
      {"https://github.com/o/r/pull/", std::nullopt},
      {"https://github.com/o/r/pull/x1", std::nullopt},
      {"https://github.com/o/r/issues/3", std::nullopt},
      {"https://example.com/o/r/pull/3", std::nullopt},
      {"https://github.com/o//pull/3", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(slug_from_pr_url(url), want) << url;
}

TEST(BoundedStderr, long_text_keeps_its_last_2000_bytes_at_a_character_boundary) {
  EXPECT_EQ(bounded_stderr("  oops \n"), "oops");
  std::string exact(2000, 'x');
  EXPECT_EQ(bounded_stderr(exact), exact);
  // 2001 bytes is the shortest plain text that gets cut: the "y" goes and three dots take its
  // place.
  EXPECT_EQ(bounded_stderr("y" + exact), "..." + exact);
  // Byte 2000 from the end falls inside "é": the tail starts at that character.
  std::string split = "ab\xC3\xA9" + std::string(1999, 'z');
  EXPECT_EQ(bounded_stderr(split), "...\xC3\xA9" + std::string(1999, 'z'));
}

struct GhStandIn : ::testing::Test {
  fs::path fake = tree() / "fake";
  // Held in an optional so that SetUp can build it from `fake`; it then lasts as long as the
  // fixture.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    // The fake's directory comes first, so it wins over an installed gh, and the system
    // directories stay reachable behind it.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
  }
};

TEST_F(GhStandIn, output_comes_back_untrimmed_and_a_failure_carries_its_code_and_stderr) {
  testing::gh_answer(fake, "api repos/o/r/pulls", "[]\n\n");
  auto ok = real_gh({"api", "repos/o/r/pulls"}, tree());
  ASSERT_TRUE(ok.has_value());
  // Both newlines survive, unlike in the origin and pull results, which are trimmed.
  EXPECT_EQ(*ok, "[]\n\n");

  testing::gh_answer(fake, "api repos/o/r/missing", "", "  HTTP 404: Not Found\n", 1);
  auto bad = real_gh({"api", "repos/o/r/missing"}, tree());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, GhErr::Kind::failed);
  // Only the blanks around stderr are removed; the code in front is the fake's exit status of 1.
  EXPECT_EQ(bad.error().message, "exit 1: HTTP 404: Not Found");
}

TEST(RealGh, a_gh_that_cannot_start_is_unavailable) {
  // A program that cannot be found must differ from one that ran and failed, hence the separate
  // kind.
  testing::EnvScope env("PATH", (tree() / "empty-path").string());
  auto r = real_gh({"api", "x"}, tree());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, GhErr::Kind::unavailable);
}

struct Repos : ::testing::Test {
  fs::path origin = tree() / "origin.git";
  fs::path work = tree() / "work";
  fs::path other = tree() / "other";
  // The identity is passed on the command line, so commits work on a machine with no git
  // configuration.
  int git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string(), "-c", "user.email=t@t", "-c", "user.name=t"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv).exit_code;
  }
  void SetUp() override {
    fs::create_directories(tree());
    // The repository is bare because git by default refuses a push to a branch that is checked
    // out. Naming main as its first branch makes a later clone check out what was pushed.
    ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", "--bare", "-b", "main", origin.string()}).exit_code, 0);
    ASSERT_EQ(testing::run({"/usr/bin/git", "clone", "-q", origin.string(), work.string()}).exit_code, 0);
    // Gives main a first commit before `other` is cloned, so both clones share a starting point.
    ASSERT_EQ(git(work, {"commit", "-q", "--allow-empty", "-m", "one"}), 0);
    // Pushing HEAD:main works whatever name the local branch has.
    ASSERT_EQ(git(work, {"push", "-q", "origin", "HEAD:main"}), 0);
    ASSERT_EQ(testing::run({"/usr/bin/git", "clone", "-q", origin.string(), other.string()}).exit_code, 0);
  }
};

TEST_F(Repos, the_origin_slug_is_read_from_the_remote_url) {
  EXPECT_EQ(real_git_origin(work), std::nullopt);  // a local path is on no GitHub host
  // Only the stored URL changes; get-url prints it without contacting the host.
  ASSERT_EQ(git(work, {"remote", "set-url", "origin", "git@github.com:Acme/widgets.git"}), 0);
  EXPECT_EQ(real_git_origin(work), "Acme/widgets");
  // git fails on a missing directory, which reads the same as having no usable origin.
  EXPECT_EQ(real_git_origin(tree() / "nowhere"), std::nullopt);
}

TEST_F(Repos, a_fast_forward_pull_gives_the_new_head_and_a_diverged_one_the_error) {
  // `work` moves one commit ahead through the origin, leaving `other` exactly one behind, so its
  // pull can fast-forward.
  ASSERT_EQ(git(work, {"commit", "-q", "--allow-empty", "-m", "two"}), 0);
  ASSERT_EQ(git(work, {"push", "-q", "origin", "HEAD:main"}), 0);
  auto head = testing::run({"/usr/bin/git", "-C", work.string(), "rev-parse", "HEAD"}).out;
  auto pulled = real_git_pull(other);
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  // real_git_pull trims the newline that the direct rev-parse output still has.
  EXPECT_EQ(*pulled + "\n", head);

  // After these steps `other` and the origin each hold a commit the other lacks, so no
  // fast-forward exists. 128 is git's exit code for a fatal error.
  ASSERT_EQ(git(other, {"commit", "-q", "--allow-empty", "-m", "local"}), 0);
  ASSERT_EQ(git(work, {"commit", "-q", "--allow-empty", "-m", "three"}), 0);
  ASSERT_EQ(git(work, {"push", "-q", "origin", "HEAD:main"}), 0);
  auto diverged = real_git_pull(other);
  ASSERT_FALSE(diverged.has_value());
  EXPECT_EQ(diverged.error().rfind("git pull --ff-only exit 128: ", 0), 0u) << diverged.error();
}

TEST_F(Repos, without_git_on_the_path_the_pull_says_so) {
  // SetUp has already built the clones, so only the git lookup inside real_git_pull fails.
  testing::EnvScope env("PATH", (tree() / "empty-path").string());
  auto r = real_git_pull(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "git not found or unreadable");
}

}  // namespace
}  // namespace jiv::sync_canonical
