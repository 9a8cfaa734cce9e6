/*
 * Exercises the root lookups against a scratch tree, using real git repositories, shell scripts
 * that stand in for git or jiv, and environment overrides that last for a scope. NoRoots first
 * shuts out what the surrounding environment would contribute, and a test then brings back the
 * sources it studies. Expected paths go through fs::canonical because the code under test resolves
 * symlinks in the part of a path that exists.
 */
#include "harness/provider/codex_roots.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::provider;
using Args = std::vector<std::string>;

namespace {

// ASSERT_TRUE needs a void function and returns only from this helper: a failed git marks the test
// as failed, but the calling test body carries on.
void git(const std::vector<std::string>& args) {
  auto r = jiv::bounded_cmd::output_with_timeout(jiv::bounded_cmd::Command("git", args), 30);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : "git did not run");
}

// A stand-in `jiv` that prints a plan document path and exits with the given status.
fs::path fake_jiv(const std::string& printed, int status = 0) {
  // Each call writes the same file, so a later script replaces an earlier one in the same tree.
  fs::path p = t::tree() / "bin" / "jiv";
  // The doubled backslash leaves \n for the shell's printf to expand. The printed text sits in
  // single quotes, so it must not contain one itself.
  t::write_file(p, "#!/bin/sh\nprintf '%s\\n' '" + printed + "'\nexit " + std::to_string(status) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Silences the plan, cache and worker directory sources: JIV_BIN names a file that is not there
// and HOME a directory without a cache unless the test creates one. Git is not covered, so a test
// that wants no git root must use a directory outside a repository. Keep the object as a named
// local, since the overrides last only as long as it does.
struct NoRoots {
  t::EnvScope env{{{"JIV_WORKER_ADD_DIRS", std::nullopt},
                   {"JIV_BIN", (t::tree() / "no-jiv").string()},
                   {"UV_CACHE_DIR", std::nullopt},
                   {"XDG_CACHE_HOME", std::nullopt},
                   {"HOME", (t::tree() / "home").string()}}};
};

}  // namespace

TEST(CodexSandboxRoots, TheSharedGitDirectoryOfALinkedWorktree) {
  const fs::path main = t::tree() / "repo";
  fs::create_directories(main);
  git({"-C", main.string(), "init", "-q"});
  // Gives the worktree a commit to check out; the identity is passed inline so the test does not
  // depend on the user's git configuration.
  git({"-C", main.string(), "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"});
  git({"-C", main.string(), "worktree", "add", "-q", (t::tree() / "wt").string()});
  EXPECT_EQ(git_common_dir(t::tree() / "wt"), fs::canonical(main / ".git").string());
  // The tree contains the repository but is not inside it, so git finds no common directory.
  EXPECT_EQ(git_common_dir(t::tree()), std::nullopt);
}

// A git that never answers costs the lookup its root once the caller's bound passes.
TEST(CodexSandboxRoots, AHungGitGivesNoCommonDir) {
  const fs::path bin = t::tree() / "hung-bin";
  // With exec the sleep replaces the shell, leaving a single process to stop when the time is up.
  t::write_file(bin / "git", "#!/bin/sh\nexec sleep 600\n");
  ::chmod((bin / "git").c_str(), 0755);
  // The fake directory comes first so that its git is found, and the system ones stay so that the
  // script can find sleep.
  t::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  // A bound of one second replaces the default ten to keep the test short.
  EXPECT_EQ(git_common_dir(t::tree(), 1), std::nullopt);
}

// Covers both ends of the walk: two missing names put back in order behind a resolved link, and a
// path that exists in full, where nothing is peeled.
TEST(CodexSandboxRoots, ResolvingAPathWhoseTailIsMissing) {
  fs::create_directories(t::tree() / "real");
  fs::create_directory_symlink(t::tree() / "real", t::tree() / "link");
  const fs::path real = fs::canonical(t::tree() / "real");
  EXPECT_EQ(resolve_allow_missing(t::tree() / "link" / "a" / "b"), real / "a" / "b");
  EXPECT_EQ(resolve_allow_missing(t::tree() / "link"), real);
}

TEST(CodexSandboxRoots, ThePlanDocumentsDirectory) {
  NoRoots n;
  const fs::path fresh = t::tree() / "link" / "new-worker";
  fs::create_directories(t::tree() / "real");
  fs::create_directory_symlink(t::tree() / "real", t::tree() / "link");
  // No jiv and a directory that does not exist yet: its future plan root, existing part resolved.
  EXPECT_EQ(plan_content_dir(fresh), (fs::canonical(t::tree() / "real") / "new-worker/.jiv/plans").string());
  // No jiv but an existing directory: nothing.
  EXPECT_EQ(plan_content_dir(t::tree()), std::nullopt);
  fs::create_directories(t::tree() / "w");
  {
    // The printed path is relative and docs/plans does not exist, so it is joined to w, and only w
    // itself can be canonicalised.
    t::EnvScope bin("JIV_BIN", fake_jiv("docs/plans/codex-sandbox-grant.md").string());
    EXPECT_EQ(plan_content_dir(t::tree() / "w"), (fs::canonical(t::tree() / "w") / "docs/plans").string());
  }
  {
    // A well-formed path does not count when the exit status is non-zero.
    t::EnvScope bin("JIV_BIN", fake_jiv("/abs/plans/x.md", 1).string());
    EXPECT_EQ(plan_content_dir(t::tree() / "w"), std::nullopt);
  }
  {
    // Blank output is trimmed to nothing and must not be taken as a path relative to w.
    t::EnvScope bin("JIV_BIN", fake_jiv("   ").string());
    EXPECT_EQ(plan_content_dir(t::tree() / "w"), std::nullopt);
  }
}

TEST(CodexSandboxRoots, TheCacheRoot) {
  NoRoots n;
  fs::create_directories(t::tree() / "home/.cache/uv");
  const std::string home_uv = fs::canonical(t::tree() / "home/.cache/uv").string();
  EXPECT_EQ(codex_cache_roots(), Args{home_uv});
  EXPECT_EQ(codex_cache_writable_args(), (Args{"--add-dir", home_uv}));
  {
    // A UV_CACHE_DIR that is not a directory is the only candidate: no root at all.
    t::write_file(t::tree() / "file", "x");
    t::EnvScope uv("UV_CACHE_DIR", (t::tree() / "file").string());
    EXPECT_TRUE(codex_cache_roots().empty());
    EXPECT_TRUE(codex_cache_writable_args().empty());
  }
  // The cache under HOME still exists here, so the result shows that the XDG location is tried
  // first.
  fs::create_directories(t::tree() / "xdg/uv");
  t::EnvScope xdg("XDG_CACHE_HOME", (t::tree() / "xdg").string());
  EXPECT_EQ(codex_cache_roots(), Args{fs::canonical(t::tree() / "xdg/uv").string()});
}

TEST(CodexSandboxRoots, WritableRootsAndTheirArguments) {
  NoRoots n;
  const fs::path main = t::tree() / "repo";
  fs::create_directories(main);
  git({"-C", main.string(), "init", "-q"});
  const std::string gitdir = *git_common_dir(main);
  t::EnvScope bin("JIV_BIN", fake_jiv("plans/p.md").string());
  // One list, three cases: a repeat of the git directory, an empty entry between the two colons,
  // and a path with double quotes that the JSON output has to escape.
  t::EnvScope dirs("JIV_WORKER_ADD_DIRS", gitdir + "::/s/\"q\"");
  const std::string plans = (fs::canonical(main) / "plans").string();
  // A worker directory equal to the git directory is listed once.
  EXPECT_EQ(codex_writable_roots(main), (Args{gitdir, plans, "/s/\"q\""}));
  EXPECT_EQ(codex_git_writable_args(main), (Args{"--add-dir", gitdir}));
  EXPECT_EQ(codex_plan_writable_args(main), (Args{"--add-dir", plans}));
  // Inside the JSON array, /s/"q" appears as "/s/\"q\"".
  EXPECT_EQ(codex_writable_config_args(main), (Args{"-c", "sandbox_workspace_write.writable_roots=[\"" + gitdir +
                                                              "\",\"" + plans + "\",\"/s/\\\"q\\\"\"]"}));
  auto resume = codex_sandbox_config_args_resume(main);
  // Must stop the test on a wrong size, because begin() + 4 below is undefined on a shorter
  // vector.
  ASSERT_EQ(resume.size(), 6u);
  EXPECT_EQ(Args(resume.begin(), resume.begin() + 4),
            (Args{"-c", "sandbox_mode=workspace-write", "-c", "sandbox_workspace_write.network_access=true"}));
}

TEST(CodexSandboxRoots, WithoutAnyRootTheResumeArgumentsAreTheTwoFixedOverrides) {
  NoRoots n;
  // The tree exists, so the plan lookup has no fallback, and it lies outside a repository, so git
  // adds nothing either.
  EXPECT_TRUE(codex_writable_config_args(t::tree()).empty());
  EXPECT_EQ(codex_sandbox_config_args_resume(t::tree()),
            (Args{"-c", "sandbox_mode=workspace-write", "-c", "sandbox_workspace_write.network_access=true"}));
}
