/*
 * Exercises forking and joining against real git repositories, first through direct calls and
 * finally through the built program. The fixture lays out a main checkout, a linked target
 * worktree and a plan file. Most of its tests fork, commit in the task worktrees, join, and then
 * inspect both the returned lines and what git and the disk hold. Many steps within a test build
 * on the state left by the one before, so their order matters. Two tests without the fixture cover
 * the summary file and the verify command on plain directories.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/testkit/test_env.h"
#include "plans/wave/wave.h"

namespace jiv::wave {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using Lines = std::vector<std::string>;

// The main checkout of a repository, its linked target worktree on "feat" and
// a plan outside both: wave 1 runs tasks 1, 2 and 3 in parallel.
class WaveOps : public ::testing::Test {
 protected:
  // Git refuses to commit without an identity, so these variables supply one whatever the
  // machine's own configuration says.
  EnvScope identity{{{"GIT_AUTHOR_NAME", "t"},
                     {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                     {"GIT_COMMITTER_NAME", "t"},
                     {"GIT_COMMITTER_EMAIL", "t@example.invalid"}}};
  fs::path main = tree() / "main";
  fs::path target = tree() / "target";
  fs::path plan_path = tree() / "plan.md";
  // Maps a task id to its shell command. A change reaches the plan only when write_plan runs
  // again.
  std::map<std::string, std::string> verify;

  void SetUp() override {
    fs::create_directories(main);
    ok(main, {"init", "-q", "-b", "trunk"});
    // Ignoring .jiv/ keeps the summary file from making the target dirty, which join would
    // otherwise refuse.
    write_file(main / ".gitignore", ".jiv/\n");
    write_file(main / "src" / "shared.txt", "base\n");
    ok(main, {"add", "."});
    ok(main, {"commit", "-q", "-m", "init"});
    // Fork accepts only a linked worktree, so the target is made as one rather than as a clone.
    ok(main, {"worktree", "add", "-q", "-b", "feat", target.string()});
    write_plan();
  }
  void write_plan() {
    // Uses count before indexing because operator[] would insert an empty command for a missing
    // id. The command lands inside YAML single quotes, so it must not contain one itself.
    auto v = [&](const std::string& id) { return verify.count(id) ? "    verify: '" + verify[id] + "'\n" : ""; };
    // Tasks 1 and 2 both own src/shared.txt so that they can be made to conflict. Wave 2 has a
    // single task and no mode, which gives the refusal test a wave that cannot be forked.
    write_file(plan_path, "## Execution Strategy\n```yaml\ntasks:\n"
                          "  - id: '1'\n    surface: [src/one.txt, src/shared.txt]\n" + v("1") +
                          "  - id: '2'\n    surface: [\"src/two*\", src/shared.txt]\n" + v("2") +
                          "  - id: '3'\n    surface: [docs/three.md]\n" + v("3") +
                          "waves:\n  - wave: 1\n    mode: parallel\n    tasks: ['1', '2', '3']\n"
                          "  - wave: 2\n    tasks: ['1']\n```\n");
  }
  // A fatal assertion returns from this helper only; the calling test goes on.
  void ok(const fs::path& dir, const Lines& args) {
    auto r = git(dir, args);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 0) << ::testing::PrintToString(args) << ": " << r->err;
  }
  std::string head(const fs::path& dir) { return *git_text(dir, {"rev-parse", "HEAD"}); }
  void commit(const fs::path& dir, const std::string& file, const std::string& text) {
    write_file(dir / file, text);
    ok(dir, {"add", "-A"});
    ok(dir, {"commit", "-q", "-m", "work on " + file});
  }
  // Takes the target's head at the moment of the call as the base, so a join built this way always
  // passes the moved-base check. Tests of that check build their arguments by hand. No task ids
  // selects the whole wave.
  OperationArgs op(Lines tasks = {}) { return {plan_path.string(), "1", head(target), std::move(tasks)}; }
  Result<Lines, std::string> fork(Lines tasks = {}) { return fork_wave(op(std::move(tasks)), target); }
  Result<Lines, std::string> join(Lines tasks = {}) { return join_wave(op(std::move(tasks)), target); }
  fs::path wt(const std::string& id) { return tree() / ("target-t" + id); }
  // Spells out the expected naming: for target on feat, task 1 gets the sibling directory
  // target-t1 and the branch feat-t1.
  Lines o_lines(Lines ids) {
    Lines out;
    for (const auto& id : ids) out.push_back("O\t" + id + "\t" + wt(id).string() + "\tfeat-t" + id);
    return out;
  }
  bool branch_exists(const std::string& b) {
    return git(main, {"show-ref", "--verify", "--quiet", "refs/heads/" + b})->status == 0;
  }
};

TEST_F(WaveOps, ForkMakesOneWorktreePerTaskAndReusesThem) {
  const std::string base = head(target);
  write_file(target / "notes.txt", "untracked does not block a fork\n");
  auto first = fork({"1", "3"});
  ASSERT_TRUE(first) << first.error();
  Lines want{"B\t" + base};
  for (auto& l : o_lines({"1", "3"})) want.push_back(l);
  EXPECT_EQ(*first, want);
  EXPECT_EQ(*git_text(wt("1"), {"branch", "--show-current"}), "feat-t1");
  EXPECT_EQ(head(wt("3")), base);
  EXPECT_FALSE(fs::exists(wt("2")));
  // The second call finds both worktrees in place and clean and takes the reuse path, yet must
  // print the same lines as the first.
  auto again = fork({"1", "3"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, want);
}

TEST_F(WaveOps, ForkRefusals) {
  write_file(target / "src" / "shared.txt", "edited\n");
  EXPECT_EQ(fork().error(), "wave fork requires a clean target worktree");
  // Restores the tracked file, as the clean-target check would otherwise hide the wave errors
  // tested below.
  ok(target, {"checkout", "--", "src/shared.txt"});
  EXPECT_EQ(fork_wave(op(), main).error(), "wave fork requires a linked target worktree; main checkout refused");
  EXPECT_EQ(fork_wave({plan_path.string(), "2", "", {}}, target).error(),
            "wave fork requires a parallel wave with at least two tasks");
  EXPECT_EQ(fork_wave({plan_path.string(), "9", "", {}}, target).error(), "wave '9' is not declared in the plan");
  // A directory at a task's path that is no worktree of its branch; nothing else was made.
  fs::create_directories(wt("2"));
  // Task 1 was already found acceptable when task 2 is refused. That its worktree and branch are
  // absent shows that creation waits for every decision.
  EXPECT_EQ(fork().error(), "wave task worktree is occupied: " + wt("2").string());
  EXPECT_FALSE(fs::exists(wt("1")));
  EXPECT_FALSE(branch_exists("feat-t1"));
  fs::remove(wt("2"));
  // Another branch's worktree at the path is occupied too.
  ok(main, {"worktree", "add", "-q", "-b", "other", wt("2").string()});
  EXPECT_EQ(fork().error(), "wave task worktree is occupied: " + wt("2").string());
}

TEST_F(WaveOps, ForkChecksReusedBranchesAndWorktrees) {
  ASSERT_TRUE(fork({"1", "2"}));
  // An empty untracked file is enough, because reuse checks list untracked files too.
  write_file(wt("2") / "scratch.txt", "");
  EXPECT_EQ(fork({"1", "2"}).error(), "task 2 worktree has uncommitted changes");
  fs::remove(wt("2") / "scratch.txt");
  // The target moves on: the old task branches no longer start at its head.
  commit(target, "later.txt", "x\n");
  EXPECT_EQ(fork({"1", "2"}).error(), "task 1 branch does not descend from wave base");
  // Removing the worktree leaves the branch behind, so the same message now comes from the check
  // on a branch without a worktree.
  ok(main, {"worktree", "remove", wt("1").string()});
  EXPECT_EQ(fork({"1"}).error(), "task 1 branch does not descend from wave base");
  // A worktree elsewhere on a branch that does not descend is not reusable.
  ok(main, {"worktree", "add", "-q", (tree() / "elsewhere").string(), "feat-t1"});
  EXPECT_EQ(fork({"1"}).error(), "task 1 existing worktree is not reusable: " + (tree() / "elsewhere").string());
  // Brought up to the base, that worktree is used where it is.
  ok(tree() / "elsewhere", {"merge", "-q", "--ff-only", "feat"});
  auto r = fork({"1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[1], "O\t1\t" + (tree() / "elsewhere").string() + "\tfeat-t1");
}

TEST_F(WaveOps, FailedAddRollsBackOnlyWhatThisForkMade) {
  // A branch "feat-t2/x" leaves no room for a branch "feat-t2".
  ok(main, {"branch", "feat-t2/x", "feat"});
  // Task 1 is created, then task 2 fails, because git cannot hold a ref both as a name and as the
  // prefix of another. Task 3 is never tried, and the rollback has just task 1 to remove.
  auto r = fork();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not create task 2 worktree: ")) << r.error();
  EXPECT_FALSE(fs::exists(wt("1")));
  EXPECT_FALSE(branch_exists("feat-t1"));
  EXPECT_FALSE(fs::exists(wt("3")));
  EXPECT_FALSE(branch_exists("feat-t3"));
  EXPECT_TRUE(branch_exists("feat-t2/x"));
}

TEST_F(WaveOps, JoinRefusesBeforeMerging) {
  const std::string base = head(target);
  EXPECT_TRUE(join({"1", "2"}).error().starts_with("task 1 branch is missing: fatal: ")) << join({"1", "2"}).error();
  // A branch alone gets past the first check and stops at the missing worktree. It is deleted
  // afterwards so that the fork below starts afresh.
  ok(main, {"branch", "feat-t1", "feat"});
  EXPECT_EQ(join({"1", "2"}).error(), "task 1 worktree is missing: feat-t1");
  ok(main, {"branch", "-D", "feat-t1"});
  ASSERT_TRUE(fork());
  EXPECT_EQ(join().error(), "task 1 has no committed work");
  commit(wt("1"), "src/one.txt", "1\n");
  // Twelve leading digits name the right commit but are not the same text as the full hash, so the
  // join refuses them.
  EXPECT_EQ(join_wave({plan_path.string(), "1", base.substr(0, 12), {}}, target).error(),
            "wave base moved: expected " + base.substr(0, 12) + ", found " + base);
  write_file(wt("2") / "loose.txt", "");
  // Task 2 has no commits either, but its dirty worktree is reported because that check runs
  // first.
  EXPECT_EQ(join().error(), "task 2 worktree is dirty: " + wt("2").string());
  fs::remove(wt("2") / "loose.txt");
  write_file(target / "loose.txt", "");
  EXPECT_EQ(join().error(), "wave join requires a clean target worktree");
  EXPECT_EQ(head(target), base);
}

TEST_F(WaveOps, JoinResetsToTheBaseWhenAMergeVerifyOrSummaryFails) {
  verify["2"] = "test -f src/two.txt";
  write_plan();
  const std::string base = head(target);
  ASSERT_TRUE(fork({"1", "2"}));
  // Both branches change the same line from the same base. Task 1 merges first, so the conflict
  // appears at task 2, and the reset must also undo task 1's merge.
  commit(wt("1"), "src/shared.txt", "one\n");
  commit(wt("2"), "src/shared.txt", "two\n");
  EXPECT_EQ(join({"1", "2"}).error(), "merge conflict: task 2 (src/shared.txt)");
  EXPECT_EQ(head(target), base);
  EXPECT_EQ(read_file(target / "src" / "shared.txt"), "base\n");
  ok(wt("2"), {"reset", "-q", "--hard", base});
  // This path is outside task 2's surface, so it also gives the summary step below an entry to
  // write; with none, that step would return before touching the file.
  commit(wt("2"), "src/other.txt", "off the surface\n");
  EXPECT_EQ(join({"1", "2"}).error(), "task 2 verify failed: test -f src/two.txt");
  EXPECT_EQ(head(target), base);
  // Now the verify command passes and the join gets as far as the summary.
  commit(wt("2"), "src/two.txt", "2\n");
  // The summary cannot be written where a directory stands.
  fs::create_directories(target / ".jiv" / "SUMMARY.md");
  EXPECT_TRUE(join({"1", "2"}).error().starts_with("could not update SUMMARY.md: ")) << join({"1", "2"}).error();
  EXPECT_EQ(head(target), base);
  EXPECT_TRUE(fs::exists(wt("1")));
  EXPECT_TRUE(branch_exists("feat-t2"));
}

TEST_F(WaveOps, JoinMergesInTheGivenOrderAndRecordsOffSurfaceWrites) {
  // The heading sits in the middle and the last line has no newline, which tests both the reuse of
  // the heading and the ending of an open line.
  write_file(target / ".jiv" / "SUMMARY.md", "# Summary\n\n## Off-surface writes\n- task 0: old\n\n## Later\nend");
  ASSERT_TRUE(fork());
  commit(wt("1"), "src/one.txt", "1\n");
  commit(wt("2"), "src/two.txt", "2\n");
  commit(wt("2"), "docs/notes.md", "n\n");
  commit(wt("3"), "docs/three.md", "3\n");
  auto r = join({"3", "2", "1"});
  ASSERT_TRUE(r) << r.error();
  // Three merge lines and one off-surface line.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_TRUE((*r)[0].starts_with("M\t3\t"));
  EXPECT_TRUE((*r)[1].starts_with("M\t2\t"));
  EXPECT_EQ((*r)[2], "M\t1\t" + head(target));
  EXPECT_EQ((*r)[3], "OFF\t2\tdocs/notes.md");
  // The log lists the newest first, so the join order 3, 2, 1 reads as 1, 2, 3. Following first
  // parents leaves out the tasks' own commits.
  EXPECT_EQ(*git_text(target, {"log", "--first-parent", "--format=%s", "-3"}),
            "Merge branch 'feat-t1' into feat\nMerge branch 'feat-t2' into feat\nMerge branch 'feat-t3' into feat");
  EXPECT_EQ(read_file(target / ".jiv" / "SUMMARY.md"),
            "# Summary\n\n## Off-surface writes\n- task 0: old\n\n## Later\nend\n- task 2: docs/notes.md\n");
  for (const char* id : {"1", "2", "3"}) {
    EXPECT_FALSE(fs::exists(wt(id))) << id;
    EXPECT_FALSE(branch_exists(std::string("feat-t") + id)) << id;
  }
}

TEST_F(WaveOps, CleanUpFailureKeepsTheMerges) {
  ASSERT_TRUE(fork({"1", "2"}));
  commit(wt("1"), "src/one.txt", "1\n");
  commit(wt("2"), "src/two.txt", "2\n");
  // Git will not remove a locked worktree without force, so clean-up fails at task 2 after task 1
  // has been cleaned up.
  ok(main, {"worktree", "lock", wt("2").string()});
  const std::string base = head(target);
  EXPECT_EQ(join({"1", "2"}).error(), "could not remove task worktree " + wt("2").string());
  EXPECT_NE(head(target), base);
  EXPECT_EQ(read_file(target / "src" / "two.txt"), "2\n");
  EXPECT_FALSE(fs::exists(wt("1")));
  EXPECT_TRUE(fs::exists(wt("2")));
}

TEST(WaveSummary, AppendRules) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // In order: no file, a last line without a newline, one with a newline, and a heading already
  // present with another section after it.
  const Case cases[] = {
      {std::nullopt, "\n## Off-surface writes\n- task a: x/y.md\n- task b: z\n"},
      {"# Notes", "# Notes\n\n## Off-surface writes\n- task a: x/y.md\n- task b: z\n"},
      {"# Notes\n", "# Notes\n\n## Off-surface writes\n- task a: x/y.md\n- task b: z\n"},
      {"## Off-surface writes\n- task q: r\n## Other\n",
       "## Off-surface writes\n- task q: r\n## Other\n- task a: x/y.md\n- task b: z\n"},
  };
  const std::vector<OffSurface> writes = {{"a", "x/y.md"}, {"b", "z"}};
  int n = 0;
  for (const auto& c : cases) {
    fs::path co = tree() / ("co" + std::to_string(n++));
    if (c.before) write_file(co / ".jiv" / "SUMMARY.md", *c.before);
    fs::create_directories(co);
    EXPECT_EQ(append_off_surface(co, writes), std::nullopt);
    EXPECT_EQ(read_file(co / ".jiv" / "SUMMARY.md"), c.after) << c.before.value_or("(none)");
    // An empty list must leave the file byte for byte as it was, without another heading or
    // newline.
    EXPECT_EQ(append_off_surface(co, {}), std::nullopt);
    EXPECT_EQ(read_file(co / ".jiv" / "SUMMARY.md"), c.after);
  }
  // A plain file named .jiv stops the directory from being created, and the system's own message
  // is returned unchanged.
  write_file(tree() / "blocked" / ".jiv", "a file where the directory goes");
  EXPECT_EQ(append_off_surface(tree() / "blocked", writes), "Not a directory");
}

TEST(WaveVerify, PassFailAndNoStart) {
  fs::create_directories(tree() / "co");
  write_file(tree() / "co" / "here.txt", "");
  struct Case {
    std::string verify;
    fs::path dir;
    std::optional<std::string> error;
  };
  // In the third case read meets end of input and leaves line empty, and the test command then
  // decides the exit status. The last case has no directory to run in, so the command never
  // starts.
  const Case cases[] = {
      {"", tree() / "co", std::nullopt},
      {"test -f here.txt", tree() / "co", std::nullopt},
      // Standard input is closed: a command that reads it ends at once.
      {"read line; test -z \"$line\"", tree() / "co", std::nullopt},
      {"exit 3", tree() / "co", "task t verify failed: exit 3"},
      {"true", tree() / "absent", "task t verify could not start: No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_verify(c.dir, {"t", {}, {}, c.verify}), c.error) << c.verify;
}

// The verb as the program runs it: check, fork, work in two task worktrees, join.
TEST_F(WaveOps, EndToEndThroughTheProgram) {
  auto jiv = [&](Lines words) {
    words.insert(words.begin(), {jiv::testing::bin("jiv-agents").string(), "wave"});
    jiv::testing::RunOptions o;
    o.cwd = target;
    o.timeout_ms = 120000;
    return jiv::testing::run(words, o);
  };
  auto checked = jiv({"check", plan_path.string()});
  EXPECT_EQ(checked.exit_code, 0);
  // Sharing a surface is reported on an "E" line while the exit status stays 0, and the fork below
  // still goes ahead.
  EXPECT_EQ(checked.out, "E\tparallel tasks share surface 'src/shared.txt': 1, 2\n");
  auto forked = jiv({"fork", plan_path.string(), "--wave", "1", "--task", "1", "--task", "2"});
  ASSERT_EQ(forked.exit_code, 0) << forked.err << forked.out;
  const std::string base = head(target);
  EXPECT_EQ(forked.out, "B\t" + base + "\n" + o_lines({"1"})[0] + "\n" + o_lines({"2"})[0] + "\n");
  commit(wt("1"), "src/one.txt", "1\n");
  commit(wt("2"), "docs/notes.md", "n\n");
  // Mixes --wave=1 with a separate --base value to cover both option forms through the real
  // command line.
  auto joined = jiv({"join", plan_path.string(), "--wave=1", "--base", base, "--task", "1", "--task", "2"});
  ASSERT_EQ(joined.exit_code, 0) << joined.err << joined.out;
  EXPECT_TRUE(joined.out.ends_with("\nOFF\t2\tdocs/notes.md\n")) << joined.out;
  EXPECT_EQ(*git_text(target, {"rev-list", "--count", "--merges", base + "..HEAD"}), "2");
  // The text begins with an empty line because no summary existed and the heading brings its own
  // leading newline.
  EXPECT_EQ(read_file(target / ".jiv" / "SUMMARY.md"), "\n## Off-surface writes\n- task 2: docs/notes.md\n");
  EXPECT_EQ(*git_text(main, {"branch", "--list", "feat-t*"}), "");
  EXPECT_FALSE(fs::exists(wt("1")));
  EXPECT_FALSE(fs::exists(wt("2")));
  // A failed join says so in one line and exits 1; a failed fork exits 2.
  auto again = jiv({"join", plan_path.string(), "--wave", "1", "--base", base});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "E\twave base moved: expected " + base + ", found " + head(target) + "\n");
  jiv::testing::RunOptions in_main_opts;
  in_main_opts.cwd = main;
  auto in_main = jiv::testing::run(
      {jiv::testing::bin("jiv-agents").string(), "wave", "fork", plan_path.string(), "--wave", "1"}, in_main_opts);
  EXPECT_EQ(in_main.exit_code, 2);
  EXPECT_EQ(in_main.out, "E\twave fork requires a linked target worktree; main checkout refused\n");
}

}  // namespace
}  // namespace jiv::wave
