/*
 * Runs the history functions against real git repositories in a temporary tree and compares their
 * codes, labels and exact messages. The History fixture shapes a local branch and origin/main, and
 * Remote adds a second clone that plays another machine pushing to the same branch. Small shell
 * scripts or a missing path stand in for git where a failure has to be forced. The citation tests
 * need no repository, because they pass in a log string and a store function that counts its
 * calls.
 */
#include "pr/push/history.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using pr_rebase::testing::GitRepo;

// Each test gets its own repository and error stream. The stream keeps growing across calls within
// a test, so tests that compare the whole text clear it first.
class History : public ::testing::Test {
 protected:
  // "work" branches off main; origin/main then gains `ahead` commits touching other.txt.
  void branch_behind(int ahead) {
    repo.git({"checkout", "-q", "-b", "work"});
    repo.write("mine.txt", "mine\n");
    repo.commit("mine");
    // The loop number goes into the file, so each commit has a real change: ahead 2 writes "0" and
    // then "1".
    for (int i = 0; i < ahead; ++i)
      repo.commit_on_origin("main", "other.txt", std::to_string(i) + "\n", "theirs " + std::to_string(i));
    // The commits were made on origin, so the local origin/main does not show them until this
    // fetch.
    repo.git({"fetch", "-q", "origin"});
  }
  // The checkout's branch and origin/main both change app.txt.
  void conflicting() {
    repo.write("app.txt", "base\n");
    repo.commit("app");
    // The base version must be on origin before the sides split. Both sides then change the same
    // line of a common ancestor, which is what makes git report a conflict.
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"checkout", "-q", "-b", "work"});
    repo.write("app.txt", "ours\n");
    repo.commit("ours");
    repo.commit_on_origin("main", "app.txt", "theirs\n", "theirs");
    repo.git({"fetch", "-q", "origin"});
  }
  // A merge commit on the branch: a side branch merged in.
  void merge_side_branch() {
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("side.txt", "side\n");
    repo.commit("side");
    repo.git({"checkout", "-q", "work"});
    // "side" starts at the tip of "work", so git would simply fast-forward. --no-ff forces the
    // merge commit that the count of merges looks for.
    repo.git({"merge", "-q", "--no-ff", "--no-edit", "side"});
  }
  fs::path other() const { return t::tree() / "other"; }

  GitRepo repo;
  std::ostringstream err;
};

// Walks through a real count, zero after a rebase, and the three unmeasured reasons in turn.
TEST_F(History, BehindCountsOrSaysWhyNot) {
  branch_behind(2);
  EXPECT_EQ(behind("git", repo.work()), "2");
  repo.git({"rebase", "-q", "origin/main"});
  EXPECT_EQ(behind("git", repo.work()), "0");
  // A fresh repository has no origin/main, so git starts but exits with an error. That is the
  // git-failed case, unlike the missing program below, which cannot be started at all.
  fs::create_directories(t::tree() / "lone");
  repo.git_in(t::tree() / "lone", {"init", "-q"});
  EXPECT_TRUE(behind("git", t::tree() / "lone").starts_with("unmeasured:git-failed:fatal: ")) << behind("git", t::tree() / "lone");
  EXPECT_TRUE(behind((t::tree() / "no-git").string(), repo.work()).starts_with("unmeasured:read-failed:pr-push: "));
  const fs::path echo = t::tree() / "bin/git";
  // Exits with success but prints words. The outer spaces are trimmed, and "3 commits" still fails
  // the digits test, so it is reported as text and not read as 3.
  t::write_file(echo, "#!/bin/sh\necho ' 3 commits '\n");
  fs::permissions(echo, fs::perms::owner_all);
  EXPECT_EQ(behind(echo.string(), repo.work()), "unmeasured:non-numeric-output:3 commits");
}

TEST_F(History, PorcelainAndTheQuotedBranch) {
  EXPECT_EQ(porcelain("git", repo.work()), "");
  repo.write("new.txt", "x\n");
  EXPECT_EQ(porcelain("git", repo.work()), "?? new.txt") << "untracked files are dirt";
  // A git that cannot start gives the same empty text as a tidy tree, so an empty answer alone
  // does not tell the two apart.
  EXPECT_EQ(porcelain((t::tree() / "no-git").string(), repo.work()), "");
  PushCtx ctx;
  ctx.cwd = repo.work();
  EXPECT_EQ(current_branch_quoted(ctx), "main");
  ctx.git_bin = (t::tree() / "no-git").string();
  EXPECT_EQ(current_branch_quoted(ctx), "HEAD");
}

TEST_F(History, RebaseWhenTheBranchHasNoMergesMergeWhenItHas) {
  branch_behind(1);
  Integration got = integrate_origin_main("git", repo.work(), err);
  EXPECT_EQ(got.code, 0) << err.str();
  EXPECT_EQ(got.label, "rebase");
  // The commit landed on top of origin/main without a merge commit, so the history is still
  // linear.
  EXPECT_EQ(repo.read({"rev-list", "--merges", "--count", "HEAD"}), "0");
  EXPECT_EQ(behind("git", repo.work()), "0");

  // The branch now holds a merge, and main has to move once more so that there is something to
  // bring in. The same call then takes the other path.
  merge_side_branch();
  repo.commit_on_origin("main", "more.txt", "m\n", "more");
  repo.git({"fetch", "-q", "origin"});
  got = integrate_origin_main("git", repo.work(), err);
  EXPECT_EQ(got.code, 0) << err.str();
  EXPECT_EQ(got.label, "merge") << "a branch holding merges is merged, never rebased";
  // %P prints the parent ids separated by spaces, so a space in it shows that HEAD is a merge
  // commit.
  EXPECT_EQ(repo.read({"log", "-1", "--format=%P"}).find(' ') != std::string::npos, true);

  // With no git to count merges the call stops at its first step, with 4 for a failed read and not
  // 3 for a refusal.
  got = integrate_origin_main((t::tree() / "no-git").string(), repo.work(), err);
  EXPECT_EQ(got.code, 4);
  EXPECT_TRUE(err.str().find("pr-push: could not count merge commits on the branch (pr-push: external read") !=
              std::string::npos)
      << err.str();
}

TEST_F(History, AConflictingMergeIsAbortedWithItsFilesListed) {
  conflicting();
  // The merge commit steers the call away from the rebase. Without it the same conflict would go
  // through phase_a and give another status.
  merge_side_branch();
  const Integration got = integrate_origin_main("git", repo.work(), err);
  EXPECT_EQ(got.code, 3);
  EXPECT_EQ(err.str(),
            "pr-push: the branch is not safely rebasable onto origin/main (status merge_conflict; files: app.txt). The "
            "branch already merges origin/main, so the verb merged instead of rebasing; the merge was aborted. Merge "
            "origin/main by hand, resolve, commit, then re-run the push.\n");
  // Git keeps MERGE_HEAD while a merge is open. Its absence, together with an empty status, shows
  // the checkout is back as it was.
  EXPECT_FALSE(fs::exists(repo.work() / ".git/MERGE_HEAD")) << "aborted";
  EXPECT_EQ(porcelain("git", repo.work()), "");
}

TEST_F(History, ARebaseThatStopsGivesItsStatusFilesAndHint) {
  conflicting();
  Integration got = integrate_origin_main("git", repo.work(), err);
  EXPECT_EQ(got.code, 3);
  EXPECT_NE(err.str().find("pr-push: the branch is not safely rebasable onto origin/main (status needs_resolver; "
                           "files: app.txt). Resolve the conflicts, then run `jiv do pr rebase --continue`, and "
                           "re-run the push.\n"),
            std::string::npos)
      << err.str();
  // With needs_resolver the rebase is left open for a person to continue, so the test has to end
  // it before the next case can start from the branch.
  repo.git({"rebase", "--abort"});

  err.str("");
  // The config file would otherwise show up as untracked and give the status dirty, so its folder
  // is excluded first.
  t::write_file(repo.work() / ".git/info/exclude", ".jiv/\n");
  // The same conflict now ends as "failed" instead of "needs_resolver", which selects the last,
  // general hint.
  t::write_file(repo.work() / ".jiv/config.toml", "[auto_merge]\nconflict_resolution = \"fail\"\n");
  got = integrate_origin_main("git", repo.work(), err);
  EXPECT_EQ(got.code, 3);
  EXPECT_NE(err.str().find("(status failed; files: app.txt). The rebase was aborted; rebase by hand, then re-run the "
                           "push.\n"),
            std::string::npos)
      << err.str();

  err.str("");
  // An untracked file is enough to stop the rebase before it starts. No conflict is involved, so
  // the message leaves out the "; files:" part.
  repo.write("dirt.txt", "x\n");
  got = integrate_origin_main("git", repo.work(), err);
  EXPECT_NE(err.str().find("(status dirty). Commit or stash the working-tree changes, then re-run the push.\n"),
            std::string::npos)
      << err.str();
}

TEST_F(History, AGuardrailRefusalGivesTheAbortedHint) {
  // Four separate conflict regions in one file: mass conflicts are for a person.
  auto text = [](const std::string& side) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      s += side + std::to_string(i) + "\n";
      // Eight unchanged lines after each changed one keep git from joining neighbours into one
      // region. Four rounds of nine lines make a file of 36 lines with four conflicts.
      for (int k = 0; k < 8; ++k) s += "keep " + std::to_string(i) + "." + std::to_string(k) + "\n";
    }
    return s;
  };
  repo.write("app.txt", text("base"));
  repo.commit("app");
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"checkout", "-q", "-b", "work"});
  repo.write("app.txt", text("ours"));
  repo.commit("ours");
  repo.commit_on_origin("main", "app.txt", text("theirs"), "theirs");
  repo.git({"fetch", "-q", "origin"});
  const Integration got = integrate_origin_main("git", repo.work(), err);
  EXPECT_EQ(got.code, 3);
  EXPECT_NE(err.str().find("(status refused; files: app.txt). The rebase was aborted (a guardrail refused "
                           "auto-resolution); resolve by hand, then re-run the push.\n"),
            std::string::npos)
      << err.str();
  // The rebase directory is gone because a refusal aborts the rebase, unlike needs_resolver, which
  // leaves it open.
  EXPECT_FALSE(fs::exists(repo.work() / ".git/rebase-merge"));
}

TEST(CommitCitations, RecordsStoreLoadedOnceAndTheTexts) {
  int loads = 0;
  KnownDecisions store = [&]() -> Result<std::vector<std::string>, std::string> {
    ++loads;
    return std::vector<std::string>{"d-11111111"};
  };
  // The literals are split after each \x1f because a hex escape takes all hex digits that follow
  // it: in "\x1ffix" the f would become part of the number. The first record cites d-22222222
  // twice and is still expected to give one text.
  const std::string log =
      "abc1234\x1f" "fix: cite d-11111111 and d-22222222\n\nalso d-22222222\x1e\n"
      "def5678\x1f" "docs: no ids, D-33333333 is an example\x1e\n"
      "0a0b0c0\x1f" "feat: d-11111111 only\x1e\n"
      "9999999\x1f" "chore: d-44444444\x1e\n\n";
  EXPECT_EQ(commit_citation_failures(log, store),
            (std::vector<std::string>{
                "commit abc1234 cites a decision id no ruling carries: d-22222222: no ruling on this machine carries "
                "this id. Check it with jiv backlog decisions d-22222222, cite the live ruling, or write the id as "
                "D-22222222 (capitals) when it is an example. Reword that commit message, then re-run the push.",
                "commit 9999999 cites a decision id no ruling carries: d-44444444: no ruling on this machine carries "
                "this id. Check it with jiv backlog decisions d-44444444, cite the live ruling, or write the id as "
                "D-44444444 (capitals) when it is an example. Reword that commit message, then re-run the push."}));
  EXPECT_EQ(loads, 1) << "the store is read once for every record";

  loads = 0;
  // Also covers a log without a trailing newline: the text after the last separator is empty and
  // is skipped.
  EXPECT_TRUE(commit_citation_failures("abc\x1f" "plain message\x1e", store).empty());
  EXPECT_EQ(loads, 0) << "messages without ids never load the store";

  KnownDecisions broken = [&]() -> Result<std::vector<std::string>, std::string> {
    ++loads;
    return Err(std::string("no graph"));
  };
  // Both commits fail with the same text after a single load, so a failed read is remembered just
  // as a good one is.
  EXPECT_EQ(commit_citation_failures("a1\x1f" "x d-11111111\x1e" "b2\x1f" "y d-11111111\x1e", broken),
            (std::vector<std::string>{
                "commit a1 cites a decision id no ruling carries: the decision store could not be read (no graph); "
                "the citation cannot be checked, and an unchecked citation is not a pass. Reword that commit "
                "message, then re-run the push.",
                "commit b2 cites a decision id no ruling carries: the decision store could not be read (no graph); "
                "the citation cannot be checked, and an unchecked citation is not a pass. Reword that commit "
                "message, then re-run the push."}));
  EXPECT_EQ(loads, 1);
}

// Starts with "work" at the same commit in the local checkout, on origin and in the second clone.
// A test then changes one side and sees what the comparison makes of it.
class Remote : public History {
 protected:
  void SetUp() override {
    repo.git({"checkout", "-q", "-b", "work"});
    repo.write("mine.txt", "mine\n");
    repo.commit("mine");
    repo.git({"push", "-q", "-u", "origin", "work"});
    repo.git_in(t::tree(), {"clone", "-q", repo.origin().string(), other().string()});
    repo.git_in(other(), {"checkout", "-q", "work"});
  }
  void push_other() {
    // HEAD:work names the target branch, so the push does not depend on the clone's own branch
    // name. The fetch after it brings the new head into the local origin/work.
    repo.git_in(other(), {"push", "-q", "origin", "HEAD:work"});
    repo.git({"fetch", "-q", "origin"});
  }
  RemoteCheck check() { return remote_only_checks("git", repo.work(), "work", err); }
};

TEST_F(Remote, NoRemoteBranchOrTheSameHeadPasses) {
  // A branch that was never pushed is not an error: the code is 0 and the empty head tells the
  // caller there is nothing to lease.
  RemoteCheck got = remote_only_checks("git", repo.work(), "nowhere", err);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.head, "") << "no lease";
  got = check();
  EXPECT_EQ(got.code, 0) << err.str();
  EXPECT_EQ(got.head, repo.read({"rev-parse", "HEAD"}));
  EXPECT_EQ(err.str(), "");
}

TEST_F(Remote, ACommitOnlyOnTheRemoteIsRefusedUnlessItsPatchIsHere) {
  t::write_file(other() / "remote.txt", "r\n");
  repo.git_in(other(), {"add", "-A"});
  repo.git_in(other(), {"commit", "-q", "-m", "remote work"});
  push_other();
  const std::string short_sha = repo.read({"rev-parse", "--short", "origin/work"});
  RemoteCheck got = check();
  EXPECT_EQ(got.code, 3);
  EXPECT_EQ(err.str(), "pr-push: origin/work carries commits this branch lacks: " + short_sha +
                           ". Integrate them with git pull --rebase origin work, then re-run the push. Nothing "
                           "pushed.\n");
  err.str("");
  // Puts the same change on the local branch. The comparison goes by patch and not by commit id,
  // so nothing is left that exists on the remote alone.
  repo.git({"cherry-pick", "origin/work"});
  got = check();
  EXPECT_EQ(got.code, 0) << "the same patch is already on the branch: " << err.str();
}

TEST_F(Remote, ACleanRemoteMergeOfMainPasses) {
  repo.commit_on_origin("main", "main.txt", "m\n", "main moves");  // made in the other clone
  repo.git_in(other(), {"checkout", "-q", "work"});
  repo.git_in(other(), {"merge", "-q", "--no-edit", "origin/main"});
  push_other();
  // Local history becomes main's commit plus a new copy of "mine". Main's commit is then shared
  // and "mine" matches by patch, so the remote's merge is all that remains, and replaying it gives
  // the same tree.
  repo.git({"rebase", "-q", "origin/main"});
  const RemoteCheck got = check();
  EXPECT_EQ(got.code, 0) << err.str();
  EXPECT_EQ(got.head, repo.read({"rev-parse", "origin/work"})) << "the remote head becomes the lease";
}

TEST_F(Remote, AHandEditedRemoteMergeIsRefused) {
  repo.commit_on_origin("main", "main.txt", "m\n", "main moves");  // made in the other clone
  repo.git_in(other(), {"checkout", "-q", "work"});
  // --no-commit leaves the merge open so that main.txt can be changed before it is sealed. A
  // replay yields "m" in that file while the real merge holds "edited by hand", so the trees
  // differ.
  repo.git_in(other(), {"merge", "-q", "--no-commit", "origin/main"});
  t::write_file(other() / "main.txt", "edited by hand\n");
  repo.git_in(other(), {"add", "-A"});
  repo.git_in(other(), {"commit", "-q", "-m", "merge main"});
  push_other();
  repo.git({"rebase", "-q", "origin/main"});
  const std::string merge = repo.read({"rev-parse", "origin/work"});
  const RemoteCheck got = check();
  EXPECT_EQ(got.code, 3) << err.str();
  EXPECT_EQ(err.str(), "pr-push: origin/work carries commits this branch lacks: the hand-resolved merge " + merge +
                           ". Integrate them with git pull --rebase origin work, then re-run the push. Nothing "
                           "pushed.\n");
}

TEST_F(Remote, AnOctopusMergeIsRefused) {
  // Each side branch starts from "work" and adds its own file, so git can merge both at once
  // without a conflict.
  for (const char* side : {"s1", "s2"}) {
    repo.git_in(other(), {"checkout", "-q", "-b", side, "work"});
    t::write_file(other() / (std::string(side) + ".txt"), "s\n");
    repo.git_in(other(), {"add", "-A"});
    repo.git_in(other(), {"commit", "-q", "-m", side});
  }
  repo.git_in(other(), {"checkout", "-q", "work"});
  repo.git_in(other(), {"merge", "-q", "--no-ff", "--no-edit", "s1", "s2"});
  push_other();
  // Picks the two side commits, parents two and three of the merge, onto the local branch. Without
  // this the patch comparison would refuse first and the parent count would never be reached.
  repo.git({"cherry-pick", "origin/work^2", "origin/work^3"});
  const std::string octopus = repo.read({"rev-parse", "origin/work"});
  const RemoteCheck got = check();
  EXPECT_EQ(got.code, 3) << err.str();
  EXPECT_NE(err.str().find("carries commits this branch lacks: merge " + octopus + ". Integrate"), std::string::npos)
      << err.str();
}

TEST_F(Remote, ACompareThatCannotBeReadIsExitFour) {
  const fs::path git = t::tree() / "bin/git";
  // Fails for `log` alone and hands everything else to the real git. The remote head is therefore
  // found, and the failure falls on the comparison itself.
  t::write_file(git, "#!/bin/sh\nif [ \"$1\" = log ]; then echo 'log: broken pack' >&2; exit 1; fi\nexec git \"$@\"\n");
  fs::permissions(git, fs::perms::owner_all);
  RemoteCheck got = remote_only_checks(git.string(), repo.work(), "work", err);
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(err.str(), "pr-push: could not compare with origin/work (log: broken pack\n); nothing pushed\n");
  err.str("");
  // Now it fails without a word, so the message has to use its fixed text in place of git's.
  t::write_file(git, "#!/bin/sh\nif [ \"$1\" = log ]; then exit 1; fi\nexec git \"$@\"\n");
  got = remote_only_checks(git.string(), repo.work(), "work", err);
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(err.str(), "pr-push: could not compare with origin/work (compare read failed); nothing pushed\n");
}

}  // namespace
}  // namespace jiv::pr_push
