/*
 * Tests that run the rescue against real git repositories built under the test's tree and judge it
 * by what git reports afterwards. A rescue test first sets an identity, then builds a repository,
 * dirties it and notes HEAD, status or index where these must not change. captured_rescue makes
 * the call and hands back both the result and the text printed on standard error, and git() reads
 * the resulting state. Between them the tests cover the commit in place, the rescue to a branch,
 * and the cases that must leave no commit. The last test checks the text helpers without a
 * repository.
 */
#include "session/finalize/wip_rescue.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::finalize::wip {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Holds the reason "Interrupted" that captured_rescue passes, so the two must change together.
constexpr const char* kSubject = "WIP: session terminated (Interrupted) with uncommitted work";

// Commits need an identity; the test's HOME has no git configuration.
struct GitIdentity {
  // git takes the identity from the environment, so the object must live through every commit of a
  // test, the rescue's own included; that is why it is declared first.
  jiv::testing::EnvScope env{{{"GIT_AUTHOR_NAME", "t"},
                              {"GIT_AUTHOR_EMAIL", "t@t"},
                              {"GIT_COMMITTER_NAME", "t"},
                              {"GIT_COMMITTER_EMAIL", "t@t"}}};
};

// Runs git in `dir` and returns its output without trailing newlines and blanks. Leading blanks
// stay, so a status column such as " M a.txt" can be compared whole. A failing command is noticed
// only when the caller passes `code`; otherwise it shows up in a later expectation.
std::string git(const fs::path& dir, std::vector<std::string> args, int* code = nullptr) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = jiv::testing::run(argv);
  if (code) *code = r.exit_code;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

// The branch is named explicitly so that the tests don't depend on git's configured initial
// branch.
fs::path repo_with_commit(const std::string& name) {
  fs::path repo = tree() / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "a.txt", "one\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

// A pre-commit hook that refuses any staged file carrying the planted secret.
void plant_secret_scanner(const fs::path& repo) {
  fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  // Both the names and the contents come from the index (`--cached`, `:$f`), not from the
  // worktree. The hook therefore judges whichever index GIT_INDEX_FILE selects, which is what lets
  // it see a tree staged only on a temporary one.
  write_file(hook,
             "#!/bin/sh\n"
             "for f in $(git diff --cached --name-only); do\n"
             "  if git show \":$f\" | grep -q AKIA_PLANTED_SECRET; then\n"
             "    echo \"secret scan: $f holds a credential\" >&2; exit 1\n"
             "  fi\n"
             "done\n");
  // git skips a hook that is not executable, and the refusal tests would then see a commit go
  // through.
  fs::permissions(hook, fs::perms::owner_all);
}

// `*out` is overwritten by each call, so a test may reuse one variable and still see that a later
// rescue gave nothing.
std::string captured_rescue(const fs::path& dir, std::optional<WipRescue>* out, std::string_view session = "s-1") {
  ::testing::internal::CaptureStderr();
  *out = commit_wip_if_dirty(dir, "Interrupted", session);
  return ::testing::internal::GetCapturedStderr();
}

TEST(WipRescue, a_clean_worktree_or_a_directory_outside_git_gives_nothing_and_says_nothing) {
  GitIdentity id;
  fs::path repo = repo_with_commit("clean");
  fs::create_directories(tree() / "plain");
  // "plain" is a sibling of the repository, so git's search through the parent directories does
  // not come across "clean".
  for (const fs::path& dir : {repo, tree() / "plain"}) {
    std::optional<WipRescue> r;
    EXPECT_EQ(captured_rescue(dir, &r), "") << dir;
    EXPECT_FALSE(r) << dir;
  }
}

TEST(WipRescue, a_worktree_mid_rebase_commits_nothing_even_when_dirty) {
  GitIdentity id;
  fs::path repo = repo_with_commit("rebasing");
  write_file(repo / "a.txt", "changed\n");
  // The directory alone stands for a rebase in progress; no real rebase is run.
  fs::create_directories(repo / ".git" / "rebase-merge");
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  std::optional<WipRescue> r;
  EXPECT_EQ(captured_rescue(repo, &r),
            "finalize: worktree is mid-merge/rebase; skipping WIP rescue commit (Interrupted)\n");
  EXPECT_FALSE(r);
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  // HEAD covers a commit in place and this covers a rescue branch, so neither road was taken.
  EXPECT_EQ(git(repo, {"branch", "--list", "wip/*"}), "");
}

TEST(WipRescue, a_feature_branch_in_a_linked_worktree_commits_in_place_under_the_checkpoint_message) {
  GitIdentity id;
  fs::path repo = repo_with_commit("main-checkout");
  fs::path wt = tree() / "feature-wt";
  // A linked worktree on a branch of its own is the case where the commit may be made in place,
  // since no protected branch moves.
  git(repo, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  write_file(wt / "a.txt", "edited\n");
  write_file(wt / "new.txt", "new\n");

  std::optional<WipRescue> r;
  std::string err = captured_rescue(wt, &r);
  ASSERT_TRUE(r) << err;
  // No branch in the result is how a commit in place is told from a rescue.
  EXPECT_FALSE(r->branch);
  EXPECT_EQ(r->commit, git(wt, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(wt, {"log", "-1", "--format=%s"}), kSubject);
  EXPECT_EQ(git(wt, {"log", "-1", "--format=%B"}),
            std::string(kSubject) +
                "\n\nAuto-committed by the terminal WIP-commit gate so a killed worker never loses in-flight work. "
                "Not reviewed, not tested - treat as a checkpoint, not a finished change.\n\nLanded:\nM a.txt; ?? "
                "new.txt");
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(err, "finalize: WIP commit " + r->commit + " saved uncommitted work (Interrupted)\n");
}

TEST(WipRescue, a_detached_head_goes_to_a_rescue_branch_and_leaves_head_index_and_status_as_they_were) {
  GitIdentity id;
  fs::path repo = repo_with_commit("detached");
  git(repo, {"checkout", "-q", "--detach"});
  write_file(repo / "a.txt", "edited\n");
  write_file(repo / "staged.txt", "staged\n");
  // One file is staged, one only edited and one untracked, so a rescue that staged everything in
  // the real index would change the status.
  git(repo, {"add", "staged.txt"});
  write_file(repo / "untracked.txt", "loose\n");
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  const std::string status = git(repo, {"status", "--porcelain"});
  // write-tree gives the id of the tree the index describes, so equal ids before and after mean
  // that the staged content is the same.
  const std::string index_tree = git(repo, {"write-tree"});

  std::optional<WipRescue> r;
  std::string err = captured_rescue(repo, &r, "ab/cd ef");
  ASSERT_TRUE(r) << err;
  ASSERT_TRUE(r->branch);
  // The slash and the blank of "ab/cd ef" are dropped from the branch name. The eight hex digits
  // are not known to the test beforehand, hence a pattern.
  EXPECT_TRUE(std::regex_match(*r->branch, std::regex("wip/abcdef-Interrupted-[0-9a-f]{8}"))) << *r->branch;
  EXPECT_EQ(git(repo, {"rev-parse", *r->branch}), r->commit);
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), status);
  EXPECT_EQ(git(repo, {"write-tree"}), index_tree);
  int code = 0;
  // With -q, symbolic-ref exits non-zero without a message when HEAD is detached.
  git(repo, {"symbolic-ref", "-q", "HEAD"}, &code);
  EXPECT_NE(code, 0) << "HEAD stays detached";

  const std::string body = git(repo, {"log", "-1", "--format=%B", r->commit});
  EXPECT_TRUE(body.starts_with(kSubject)) << body;
  EXPECT_TRUE(body.ends_with("\n\nRescued to branch " + *r->branch + "; the checked-out branch was not moved."))
      << body;
  EXPECT_EQ(git(repo, {"rev-parse", r->commit + "^"}), head);
  // Everything the worktree held is in the rescued tree, untracked files too.
  EXPECT_EQ(git(repo, {"show", r->commit + ":a.txt"}), "edited");
  EXPECT_EQ(git(repo, {"show", r->commit + ":untracked.txt"}), "loose");
  EXPECT_EQ(err, "finalize: rescued uncommitted work to branch " + *r->branch + "; " + repo.string() +
                     " left unmoved (Interrupted)\n");
  // The process id is part of the name looked for, so files of other test processes in the shared
  // temporary directory don't count.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("jiv-wip-index-abcdef-Interrupted-" +
                                                           std::to_string(::getpid())))
        << "the temporary index is removed";
}

TEST(WipRescue, the_default_branch_of_the_canonical_checkout_is_never_moved) {
  GitIdentity id;
  fs::path repo = repo_with_commit("canonical");
  // Written by hand to name main as the remote's default branch without having a remote.
  write_file(repo / ".git" / "refs" / "remotes" / "origin" / "HEAD", "ref: refs/remotes/origin/main\n");
  write_file(repo / "a.txt", "edited\n");
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  std::optional<WipRescue> r;
  captured_rescue(repo, &r);
  ASSERT_TRUE(r && r->branch);
  EXPECT_EQ(git(repo, {"rev-parse", "main"}), head);
  EXPECT_EQ(git(repo, {"symbolic-ref", "--short", "HEAD"}), "main");
  // The blank first column means edited but not staged: the real index did not take up the change.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M a.txt");
}

TEST(WipRescue, a_repository_without_commits_is_rescued_by_parentless_commits) {
  GitIdentity id;
  fs::path repo = tree() / "empty";
  fs::create_directories(repo);
  // HEAD names a branch that has no commit yet, so there is nothing to use as a parent.
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "first.txt", "x\n");
  std::optional<WipRescue> r;
  std::string err = captured_rescue(repo, &r);
  ASSERT_TRUE(r && r->branch) << err;
  int code = 0;
  // `^` asks for the first parent, and --verify fails when there is none.
  git(repo, {"rev-parse", "-q", "--verify", r->commit + "^"}, &code);
  EXPECT_NE(code, 0) << "no parent";
  EXPECT_EQ(git(repo, {"show", r->commit + ":first.txt"}), "x");
}

TEST(WipRescue, a_pre_commit_hook_that_refuses_the_rescued_tree_leaves_no_commit_or_branch_on_either_road) {
  GitIdentity id;
  // The rescue to a branch: the hook is run on the temporary index's tree.
  fs::path repo = repo_with_commit("scanned");
  plant_secret_scanner(repo);
  // Detaching HEAD forces the rescue to a branch.
  git(repo, {"checkout", "-q", "--detach"});
  write_file(repo / "creds.env", "KEY=AKIA_PLANTED_SECRET\n");
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  const std::string status = git(repo, {"status", "--porcelain"});
  const std::string objects = git(repo, {"count-objects"});
  std::optional<WipRescue> r;
  std::string err = captured_rescue(repo, &r);
  EXPECT_FALSE(r);
  EXPECT_EQ(err, "finalize: WIP rescue refused by the pre-commit hook: secret scan: creds.env holds a credential\n");
  EXPECT_EQ(git(repo, {"for-each-ref", "refs/heads/wip"}), "");
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), status);

  // The same worktree without the secret is rescued: the hook passes clean trees.
  write_file(repo / "creds.env", "KEY=placeholder\n");
  captured_rescue(repo, &r);
  EXPECT_TRUE(r && r->branch);

  // In place: the commit runs the hook itself, and no retry skips it.
  fs::path wt = tree() / "scanned-wt";
  // Linked worktrees share the hooks of the main repository, so the scanner planted above runs
  // here too. Starting at `head` on a new branch selects the commit in place.
  git(repo, {"worktree", "add", "-q", "-b", "feature", wt.string(), head});
  write_file(wt / "creds.env", "KEY=AKIA_PLANTED_SECRET\n");
  err = captured_rescue(wt, &r);
  EXPECT_FALSE(r);
  // The prefix differs from the refusal above: here git commit itself failed, where there the hook
  // was run as a step of its own.
  EXPECT_EQ(err, "finalize: WIP git commit failed: secret scan: creds.env holds a credential\n");
  EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), head);
}

TEST(WipRescue, tokens_and_change_summaries) {
  EXPECT_EQ(branch_token("ab/cd ef"), "abcdef");
  EXPECT_EQ(branch_token(std::string(50, 'x')), std::string(40, 'x'));
  // Both slashes and the two bytes of "é" are dropped, while the dots of ".." are kept.
  EXPECT_EQ(branch_token("a.b_c-d/../é"), "a.b_c-d..");

  std::string porcelain;
  // 25 lines, f0 to f24: the first 20 end at f19 and leave 5 for the "+5 more".
  for (int i = 0; i < 25; ++i) porcelain += " M f" + std::to_string(i) + "\n";
  std::string summary = change_summary(porcelain);
  // Only the output as a whole is trimmed: later lines keep their status column.
  EXPECT_TRUE(summary.starts_with("M f0;  M f1;  M f2; ")) << summary;
  EXPECT_TRUE(summary.ends_with(";  M f19; +5 more")) << summary;
  EXPECT_EQ(change_summary(" M a\n?? b\n"), "M a; ?? b");
  // Cutting before f20 leaves exactly 20 lines, the largest input that gets no "more" suffix.
  EXPECT_EQ(change_summary(porcelain.substr(0, porcelain.find(" M f20"))).find("more"), std::string::npos);
  EXPECT_TRUE(checkpoint_message("Budget", "M a").ends_with("checkpoint, not a finished change.\n\nLanded:\nM a"));
}

}  // namespace
}  // namespace jiv::finalize::wip
