// Whether a worktree may be reaped, over real git repositories and linked
// worktrees: what its status holds, its setup links, an unborn branch, and the
// finished-work check with its lookups given by the test.
#include "registry/cleanup/worktree_reapable.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::worktree_reapable {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Runs a command chain in the test's own directory with its output dropped; 0 means the chain
// succeeded. The parentheses put the redirection over the whole chain.
int sh(const std::string& cmd) {
  return std::system(("cd '" + t::tree().string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
}

// The identity is given on the command line, so commits work where git has none configured.
constexpr const char* kCommit = "git -c user.email=t@t -c user.name=t commit -q";
constexpr const char* kMerge = "git -c user.email=t@t -c user.name=t merge -q";

// A repository with an origin (files a, b, c on main) and a linked worktree
// `wt` on `branch` with a commit of its own, its `.git` file an hour old.
fs::path worktree(const std::string& branch = "feat") {
  // `remote set-head` creates the origin/HEAD ref that branch_merged asks for first. The commit
  // gives the branch its second reflog entry, and the final touch sets `.git` back 7200 seconds,
  // well past the 1800 of the setup window. A test that wants a young tree touches the file again.
  const std::string cmd = std::string("git init -q --bare -b main origin.git && git clone -q origin.git main && cd main && ") +
                          "echo 1 > a && echo 1 > b && echo 1 > c && git add . && " + kCommit +
                          " -m base && git push -q origin main && git remote set-head origin main && "
                          "git worktree add -q -b " + branch + " ../wt && cd ../wt && echo x > f && git add f && " +
                          kCommit + " -m work && touch -d '2 hours ago' .git";
  EXPECT_EQ(sh(cmd), 0);
  return t::tree() / "wt";
}

// Puts a verdict on one line, so that one comparison covers its fields. Evidence, untracked and
// detached appear only when set, so an expected text without them also checks that they are unset.
// Discounted links show as a count; their names come through the detail.
std::string shown(const Verdict& v) {
  std::string out = std::string(v.reapable ? "yes " : "no ") + v.reason;
  if (!v.detail.empty()) out += " [" + v.detail + "]";
  out += " del=" + std::to_string(v.recoverable_deletions) + " disc=" + std::to_string(v.discounted.size());
  if (v.evidence) out += " evidence=" + *v.evidence;
  if (v.untracked) out += " untracked=" + std::to_string(v.untracked);
  if (v.detached) out += " detached";
  return out;
}

// Lookups that know the given node statuses, live claims and live sessions.
struct Readers {
  // Starts as an empty list, a graph that can be read but holds no nodes; nullopt stands for one
  // that cannot be read.
  std::optional<std::vector<Json>> rows = std::vector<Json>{};
  std::set<std::string> claims, sessions;
  // The lambdas keep `this`, so the object has to outlive the readers it makes, and later changes
  // to its fields show through them.
  ReapableReaders make() const {
    return {[this] { return rows; }, [this](const std::string& n) { return claims.contains(n); },
            [this](const std::string& s) { return sessions.contains(s); }};
  }
};

TEST(WorktreeReapable, TheStatusDecidesAndTheFirstBlockingLineWins) {
  const fs::path wt = worktree();
  const struct {
    const char* name;
    const char* change;
    const char* shown;
  } cases[] = {
      {"nothing changed", "true", "yes clean del=0 disc=0"},
      {"an unstaged and a staged deletion", "rm a && git rm -q b", "yes clean del=2 disc=0"},
      {"a rename shows both names", "git mv a z", "no modified-tracked [a -> z] del=0 disc=0"},
      {"a deletion does not block the untracked file after it", "rm a && echo u > u",
       "no untracked [u] del=0 disc=0"},
      {"the modified file is listed before the untracked one", "rm a && echo u > u && echo 2 >> c",
       "no modified-tracked [c] del=0 disc=0"},
      {"a staged new file", "echo n > n && git add n", "no modified-tracked [n] del=0 disc=0"},
      {"an untracked file deep down, as git quotes it", "mkdir -p d/e && echo x > 'd/e/sp ace'",
       "no untracked [\"d/e/sp ace\"] del=0 disc=0"},
  };
  for (const auto& c : cases) {
    // All cases share one tree. The reset restores tracked files and drops staged ones, and the
    // clean removes untracked files and folders, so no change leaks into the next case.
    ASSERT_EQ(sh("cd wt && git reset -q --hard && git clean -fdq && " + std::string(c.change)), 0) << c.name;
    EXPECT_EQ(shown(reapable_opts(wt, false)), c.shown) << c.name;
  }
  // The missing path stops at the directory test before git is run. The plain folder below passes
  // that test and fails on git's exit code, since it belongs to no repository.
  EXPECT_EQ(shown(reapable_opts(t::tree() / "nowhere", false)), "no probe-failed [path is not a directory] del=0 disc=0");
  fs::create_directories(t::tree() / "plain");
  EXPECT_EQ(shown(reapable_opts(t::tree() / "plain", false)),
            "no probe-failed [git status exited non-zero] del=0 disc=0");
}

// Covers a rename conflict and a content conflict. A conflicting merge exits non-zero, so `||
// true` keeps the setup chain at 0.
TEST(WorktreeReapable, AConflictIsUnmergedBeforeAnyDeletion) {
  const fs::path wt = worktree();
  // Both sides rename a: git leaves "DD a" with the two new names beside it.
  ASSERT_EQ(sh(std::string("cd wt && git mv a x && ") + kCommit + " -m x && git checkout -q -b other HEAD~1 && git mv a y && " +
               kCommit + " -m y && git checkout -q feat && (" + kMerge + " other || true)"),
            0);
  // By its letters `DD` is deletions only, so this holds just as long as conflicts are tested
  // before deletions.
  EXPECT_EQ(shown(reapable_opts(wt, false)), "no unmerged [a] del=0 disc=0");
  // The open merge must be aborted before another branch can be checked out. Both new branches
  // start at origin/main and change c differently, which leaves `UU c`.
  ASSERT_EQ(sh(std::string("cd wt && git merge --abort && git checkout -q -b c1 origin/main && echo 2 > c && ") +
               kCommit + " -am two && git checkout -q -b c2 origin/main && echo 3 > c && " + kCommit +
               " -am three && (" + kMerge + " c1 || true)"),
            0);
  EXPECT_EQ(shown(reapable_opts(wt, false)), "no unmerged [c] del=0 disc=0");
}

// The link stays at `.claude/skills` and only its target varies, so each refusal meets a different
// rule: `a` is inside the root but no setup place, `elsewhere` has the right ending under the
// wrong root, and the relative target would lead to the right folder but is refused for being
// relative.
TEST(WorktreeReapable, SetupLinksIntoTheMainCheckoutDoNotCount) {
  const fs::path wt = worktree();
  const fs::path main = t::tree() / "main";
  fs::create_directories(main / ".claude" / "skills");
  fs::create_directories(wt / ".claude");
  const struct {
    const char* name;
    fs::path target;
    const char* shown;
  } cases[] = {
      {"the same place in the main checkout", main / ".claude" / "skills",
       "yes setup-links [.claude/skills] del=0 disc=1"},
      {"a place of the checkout no setup links", main / "a", "no untracked [.claude/skills] del=0 disc=0"},
      {"outside the main checkout", t::tree() / "elsewhere" / ".claude" / "skills",
       "no untracked [.claude/skills] del=0 disc=0"},
      {"a relative target", "../../main/.claude/skills", "no untracked [.claude/skills] del=0 disc=0"},
  };
  for (const auto& c : cases) {
    // Removes the link itself, not the folder it points to. In the first round there is nothing to
    // remove, which is no error, while create_symlink would fail on an existing name.
    fs::remove(wt / ".claude" / "skills");
    fs::create_symlink(c.target, wt / ".claude" / "skills");
    EXPECT_EQ(shown(reapable_opts(wt, false)), c.shown) << c.name;
  }
  // Two setup links are both discounted and named in status order.
  fs::remove(wt / ".claude" / "skills");
  fs::create_symlink(main / ".claude" / "skills", wt / ".claude" / "skills");
  // Nothing creates `.codex` in the main checkout, so this link dangles and is matched by its
  // target as written.
  fs::create_symlink(main / ".codex", wt / ".codex");
  EXPECT_EQ(shown(reapable_opts(wt, false)), "yes setup-links [.claude/skills, .codex] del=0 disc=2");
}

// The tree has just been made and its branch has a single reflog entry, so both halves of the
// unborn test hold at first. The steps below then take them away one at a time.
TEST(WorktreeReapable, AFreshBranchIsUnbornInsideTheSetupWindow) {
  ASSERT_EQ(sh(std::string("git init -q -b main m && cd m && ") + kCommit + " --allow-empty -m b && "
               "git worktree add -q -b fresh ../fresh"),
            0);
  const fs::path fresh = t::tree() / "fresh";
  const std::string unborn =
      "no unborn [branch has no commit of its own and the tree is inside the setup window] del=0 disc=0";
  EXPECT_EQ(shown(reapable_opts(fresh, false)), unborn);
  EXPECT_EQ(shown(reapable_opts(fresh, true)), "yes clean del=0 disc=0");
  EXPECT_TRUE(branch_unborn(fresh));
  // The main checkout is never unborn, however new its branch.
  EXPECT_EQ(shown(reapable_opts(t::tree() / "m", false)), "yes clean del=0 disc=0");
  // 31 minutes are 1860 seconds, just over the 1800 of the window. The branch still has no commit
  // of its own, so age alone lifts the refusal.
  ASSERT_EQ(sh("touch -d '31 minutes ago' fresh/.git"), 0);
  EXPECT_EQ(shown(reapable_opts(fresh, false)), "yes clean del=0 disc=0");
  // A detached head is not an unborn branch.
  ASSERT_EQ(sh("cd fresh && git checkout -q --detach"), 0);
  // Here git succeeds and prints an empty name, which branch_unborn tells apart from a failed run.
  EXPECT_FALSE(branch_unborn(fresh));
  EXPECT_EQ(branch_show_current(fresh), std::nullopt);
}

TEST(WorktreeReapable, TheBranchIsMergedWhenTheOriginsDefaultBranchHoldsIt) {
  const fs::path wt = worktree();
  // The commit on feat is missing from origin/main, so git gives a definite no, not an empty
  // answer.
  EXPECT_EQ(branch_merged(wt), false);
  // feat is built on main, so the push is a fast-forward, and afterwards origin/main holds the
  // branch's commit.
  ASSERT_EQ(sh("cd wt && git push -q origin feat:main && git fetch -q origin"), 0);
  EXPECT_EQ(branch_merged(wt), true);
  ASSERT_EQ(sh("cd wt && git checkout -q --detach"), 0);
  EXPECT_EQ(branch_merged(wt), std::nullopt) << "no current branch";
  EXPECT_EQ(branch_merged(t::tree() / "nowhere"), std::nullopt);
  // From the linked tree git names the shared folder by its full path, from the main checkout as a
  // relative `.git`; both must lead to the same root.
  EXPECT_EQ(canonical_root(wt), t::tree() / "main");
  EXPECT_EQ(canonical_root(t::tree() / "main"), t::tree() / "main");
}

// Neither the branch `feat` nor the folder `wt` names a node, so the merge has to decide. The
// detail keeps the first path, u1, while the count covers u1 and u2.
TEST(WorktreeReapable, FinishedWorkOverridesUntrackedFilesOnceOldEnough) {
  const fs::path wt = worktree();
  ASSERT_EQ(sh("cd wt && git push -q origin feat:main && git fetch -q origin && echo u > u1 && echo u > u2"), 0);
  Readers r;
  EXPECT_EQ(shown(reapable_opts(wt, false)), "no untracked [u1] del=0 disc=0");
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())),
            "yes done-node [u1] del=0 disc=0 evidence=merged untracked=2");
  // Makes the tree young again: the work is still merged, but the grace now refuses.
  ASSERT_EQ(sh("touch wt/.git"), 0);
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())),
            "no done-grace [tree is younger than the 30m grace] del=0 disc=0");
  // A clean merged tree keeps its own reapable verdict.
  ASSERT_EQ(sh("cd wt && git clean -fdq"), 0);
  // The tree is still young here. Its two reflog entries keep it from being unborn, and a reapable
  // status skips the merge check along with its grace.
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())), "yes clean del=0 disc=0");
}

// The node id comes from the branch name. The untracked u1 makes the status refuse, so a yes can
// only come from the finished-work check.
TEST(WorktreeReapable, TheTreesNodesDecideTheFinishedWork) {
  const fs::path wt = worktree("work/ab12-cd34");
  ASSERT_EQ(sh("cd wt && echo u > u1"), 0);
  Readers r;
  const struct {
    const char* name;
    std::optional<std::vector<Json>> rows;
    std::set<std::string> claims;
    const char* shown;
  } cases[] = {
      {"no store", std::nullopt, {}, "no node-unknown [no store knows ab12-cd34] del=0 disc=0"},
      {"a node the graph lacks", std::vector<Json>{Json{{"id", "zz99-0000"}, {"status", "done"}}}, {},
       "no node-unknown [no store knows ab12-cd34] del=0 disc=0"},
      {"a ready node keeps the status verdict", std::vector<Json>{Json{{"id", "ab12-cd34"}, {"status", "ready"}}}, {},
       "no untracked [u1] del=0 disc=0"},
      {"the first row of an id decides",
       std::vector<Json>{Json{{"id", "ab12-cd34"}, {"status", "ready"}}, Json{{"id", "ab12-cd34"}, {"status", "done"}}},
       {}, "no untracked [u1] del=0 disc=0"},
      {"done but claimed", std::vector<Json>{Json{{"id", "ab12-cd34"}, {"status", "done"}}}, {"ab12-cd34"},
       "no claim-live [node:ab12-cd34 holds a live claim] del=0 disc=0"},
      {"superseded", std::vector<Json>{Json{{"id", "ab12-cd34"}, {"status", "superseded"}}}, {},
       "yes done-node [u1] del=0 disc=0 evidence=node:ab12-cd34 untracked=1"},
  };
  for (const auto& c : cases) {
    r.rows = c.rows;
    r.claims = c.claims;
    EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())), c.shown) << c.name;
  }

  // The manifest's node wins over the branch's, and a live session of it stops everything first.
  t::write_file(wt / ".jiv" / "target-state.md",
                "---\nsession_id: \" s-1 \"\nharness_session_id: h-2\ngraph_node_id: \"ef56-7890\"\n---\n");
  // Only the manifest's node is in the rows; a lookup of the branch's ab12-cd34 would end in
  // node-unknown.
  r.rows = std::vector<Json>{Json{{"id", "ef56-7890"}, {"status", "done"}}};
  r.claims = {};
  // The manifest is itself an untracked file, listed before u1, so it becomes the detail and
  // raises the count to 2.
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())),
            "yes done-node [.jiv/target-state.md] del=0 disc=0 evidence=node:ef56-7890 untracked=2");
  // The second manifest field counts as much as the first, and its live session refuses although
  // the node is done.
  r.sessions = {"h-2"};
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())),
            "no session-live [session h-2 is live per its registry row] del=0 disc=0");
  // With both sessions live the first field is the one reported.
  r.sessions = {"s-1", "h-2"};
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())),
            "no session-live [session s-1 is live per its registry row] del=0 disc=0");
}

TEST(WorktreeReapable, ModifiedFilesNeedTheAggressiveSetting) {
  const fs::path wt = worktree("work/ab12-cd34");
  // Detaching keeps the change to c but takes the branch name away, leaving only the folder name
  // `wt` to search for a node.
  ASSERT_EQ(sh("cd wt && echo 2 >> c && git checkout -q --detach"), 0);
  Readers r;
  r.rows = std::vector<Json>{Json{{"id", "ab12-cd34"}, {"status", "done"}}};
  // Detached, the node comes from the tree's own name, which names none.
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())), "no modified-tracked [c] del=0 disc=0");
  // The setting lets the modified file through to the node check, but there is still no node, and
  // without a current branch no merge can be shown, so the status stands.
  t::write_file(wt / ".jiv" / "config.toml", "[worktree]\nprune_done = \"aggressive\"\n");
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())), "no modified-tracked [c] del=0 disc=0");
  ASSERT_EQ(sh("cd wt && git checkout -q work/ab12-cd34"), 0);
  // Back on its branch the tree has its node again. The config file is the one untracked path
  // counted.
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())),
            "yes done-node [c] del=0 disc=0 evidence=node:ab12-cd34 untracked=1");
  // Without the setting the modified file stands whatever the node says.
  t::write_file(wt / ".jiv" / "config.toml", "[worktree]\nprune_done = \"off\"\n");
  EXPECT_EQ(shown(reapable_opts_with(wt, false, true, r.make())), "no modified-tracked [c] del=0 disc=0");
}

TEST(WorktreeReapable, ManifestSessionsAreTrimmedOfBlanksAndQuotes) {
  // Blanks go first, then quotes: ` "s-1" ` becomes `"s-1"`, then `s-1`. The pair of quotes holds
  // nothing once stripped and is dropped.
  EXPECT_EQ(resolve_manifest_sessions(std::string(" \"s-1\" "), std::string("\"\"")),
            (std::vector<std::string>{"s-1"}));
  // An absent field and one of blanks only both add no entry.
  EXPECT_TRUE(resolve_manifest_sessions(std::nullopt, std::string("  ")).empty());
}

}  // namespace
}  // namespace jiv::worktree_reapable
