/*
 * Tests the parsers on plain text and the git predicates on real repositories built under the test
 * tree. `eval` sends one predicate through `dispatch_predicate`, while `run` exercises a whole
 * check from its argument words. `make_repo` and `sh` build the repositories, and `InDir` moves
 * the process into one, because the code asks git about the current directory. The fixture clears
 * the two environment variables around each test, so a value set by one test does not reach the
 * next.
 */
#include "gates/kill_criteria/kill_criteria.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::kill_criteria {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The check reads git in the current directory, as the run that calls it does.
class InDir {
 public:
  // The old directory is saved before the change, as the initializer runs ahead of the body. The
  // move affects the whole process, so the object must live as long as the calls that depend on
  // it; its destructor goes back even when an assertion leaves the test early.
  explicit InDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// The environment defaults stay out of every case unless a case sets them.
class KillCriteria : public ::testing::Test {
 protected:
  // `resolve` reads both variables, so a value inherited from the shell that started the tests
  // would change the plain `run` cases.
  void SetUp() override {
    ::unsetenv("STATE_FILE");
    ::unsetenv("JIV_KILLCHECK_GIT_BIN");
  }
  // Needed after the tests that call `setenv`: tests in one process share its environment.
  void TearDown() override {
    ::unsetenv("STATE_FILE");
    ::unsetenv("JIV_KILLCHECK_GIT_BIN");
  }
};

// The identity lets `git commit` work on a machine that has none configured. The two configuration
// settings keep the system's and the user's own git options from changing what the scripts do.
t::RunOptions git_env() {
  t::RunOptions o;
  o.env = {{"GIT_AUTHOR_NAME", "t"},         {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
           {"GIT_COMMITTER_NAME", "t"},      {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
           {"GIT_CONFIG_NOSYSTEM", "1"},     {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  return o;
}

// `set -e` makes a failure in the middle of a script count. The assertion returns from this helper
// only, so after a failed script the calling test is marked failed but goes on.
void sh(const fs::path& dir, const std::string& script) {
  auto o = git_env();
  o.cwd = dir;
  auto r = t::run({"/bin/sh", "-c", "set -e\n" + script}, o);
  ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.err;
}

// A repository with one commit holding the plan and a source file.
fs::path make_repo(const std::string& name) {
  fs::path repo = t::tree() / name;
  fs::create_directories(repo / "docs");
  t::write_file(repo / "docs/plan.md", "# plan\n");
  t::write_file(repo / "src/a.py", "a = 1\n");
  // The repository has a local branch `main` but no remote, so neither an upstream nor any of the
  // origin names resolves until a test adds one.
  sh(repo, "git init -q -b main . && git add -A && git commit -q -m one");
  return repo;
}

// The defaults serve predicates that do not depend on them. With no file at the state path the
// iteration reads as 1 and the failure count as 0.
Verdict eval(const std::string& predicate, const std::string& plan = "plan.md", const std::string& state = "none",
             const std::string& git = "git") {
  return dispatch_predicate(predicate, plan, state, git);
}

// The two long numbers stand on either side of the largest signed 64-bit value. Signs are refused
// although `+1` would be a number elsewhere, and the last row shows that a newline does not count
// as a blank between keyword and operator.
TEST_F(KillCriteria, ComparisonsParseOnlyInTheirOneGrammar) {
  struct Case {
    const char* text;
    const char* keyword;
    bool parses;
    const char* op;
    long long n;
  };
  for (const auto& c : std::vector<Case>{
           {"iteration>=3", "iteration", true, ">=", 3},
           {"iteration >= 3", "iteration", true, ">=", 3},
           {"iteration\t>\t7  ", "iteration", true, ">", 7},
           {"iteration > 9223372036854775807", "iteration", true, ">", 9223372036854775807LL},
           {"iteration > 9223372036854775808", "iteration", false, "", 0},
           {"iterations >= 3", "iteration", false, "", 0},
           {"iteration = 3", "iteration", false, "", 0},
           {"iteration >= -1", "iteration", false, "", 0},
           {"iteration >= +1", "iteration", false, "", 0},
           {"iteration >= 3 rounds", "iteration", false, "", 0},
           {"iteration", "iteration", false, "", 0},
           {"iteration >=", "iteration", false, "", 0},
           {"same_test_failing_for >= 2", "same_test_failing_for", true, ">=", 2},
           {"same_test_failing_for\n>= 2", "same_test_failing_for", false, "", 0},
       }) {
    auto r = parse_cmp(c.text, c.keyword);
    ASSERT_EQ(r.has_value(), c.parses) << c.text;
    // Rows that must not parse carry placeholder values for `op` and `n`, which are not compared.
    if (!r) continue;
    EXPECT_EQ(r->first, c.op) << c.text;
    EXPECT_EQ(r->second, c.n) << c.text;
  }
}

TEST_F(KillCriteria, PredicatesOutsideTheLanguageAreUnparseable) {
  InDir in(t::tree());  // not a repository: the git predicates that parse answer "not fired"
  // Several of these begin with a known keyword and fail on what follows: `any_test_file_deleted
  // now` has a word too many, and `files_outside(plan_path) >= 2` uses an operator that this
  // predicate does not take. `Iteration >= 1` fails because letter case counts.
  for (const char* p : {"iterations >= 3", "iteration = 3", "iteration", "files_outside(plan_path) >= 2",
                        "files_outside(plan_path)", "files_outside(plan_path) > x", "any_test_file_deleted now",
                        "Iteration >= 1", "same_test_failing_for", "whatever", ""})
    EXPECT_EQ(eval(p), Verdict::unparseable) << p;
  for (const char* p : {"any_test_file_deleted", "any_test_file_deleted \t ", "files_outside(plan_path) > 0",
                        "files_outside(plan_path)>0"})
    EXPECT_EQ(eval(p), Verdict::not_fired) << p;
}

// The counts are not visible directly, so pairs of comparisons pin them down. Over the quoted "4",
// `>= 4` fires and `> 4` does not, so the value read is exactly 4; the same pair over a missing
// manifest shows that the default is 1.
TEST_F(KillCriteria, ManifestReadingsFollowTheirOwnRules) {
  struct Case {
    const char* manifest;  // null: no state file at all
    const char* predicate;
    Verdict want;
  };
  // In the row with 12 the indentation, the trailing blanks and the carriage return are all
  // dropped, and the later `iteration: 1` is not reached.
  for (const auto& c : std::vector<Case>{
           {"iteration: \"4\"\n", "iteration >= 4", Verdict::fired},
           {"iteration: \"4\"\n", "iteration > 4", Verdict::not_fired},
           {nullptr, "iteration >= 1", Verdict::fired},
           {nullptr, "iteration > 1", Verdict::not_fired},
           {"  iteration:  12  \r\niteration: 1\n", "iteration >= 12", Verdict::fired},
           // The first iteration line decides, even when it holds no number.
           {"iteration: soon\niteration: 50\n", "iteration > 1", Verdict::not_fired},
           {"iteration:\n", "iteration >= 1", Verdict::fired},
           {"title: x\n", "same_test_failing_for >= 1", Verdict::not_fired},
           {"verification:\n  consecutive_failures: 3\n", "same_test_failing_for >= 3", Verdict::fired},
           {"verification:\n  consecutive_failures: 3\n", "same_test_failing_for > 3", Verdict::not_fired},
           {nullptr, "same_test_failing_for >= 0", Verdict::fired},
           // Only at the first column: not a value of the section.
           {"verification:\nconsecutive_failures: 5\n", "same_test_failing_for >= 1", Verdict::not_fired},
           // A top-level key closed the section first.
           {"verification:\n  last: fail\nnext_step: x\n  consecutive_failures: 5\n", "same_test_failing_for >= 1",
            Verdict::not_fired},
           // Blank lines and comments keep it open; a quoted count is no count.
           {"verification:\n\n# note\n\tconsecutive_failures: 2\n", "same_test_failing_for >= 2", Verdict::fired},
           {"verification:\n  consecutive_failures: \"2\"\n", "same_test_failing_for >= 1", Verdict::not_fired},
           // A second verification line reopens it.
           {"verification:\nx: 1\nverification:\n  consecutive_failures: 4\n", "same_test_failing_for > 3",
            Verdict::fired},
       }) {
    fs::path state = t::tree() / "state.md";
    // The rows share one path, so without this a row that wants no manifest would read the one
    // left by the row before.
    fs::remove(state);
    if (c.manifest) t::write_file(state, c.manifest);
    EXPECT_EQ(eval(c.predicate, "plan.md", state.string()), c.want)
        << c.predicate << " over " << (c.manifest ? c.manifest : "(no file)");
  }
  // A manifest that is not UTF-8 reads as no manifest.
  t::write_file(t::tree() / "state.md", "iteration: 9\n\xff\n");
  // The first line alone would give 9 and fire. The bad byte after it discards the whole file, and
  // the default of 1 is not above 1.
  EXPECT_EQ(eval("iteration > 1", "plan.md", (t::tree() / "state.md").string()), Verdict::not_fired);
}

TEST_F(KillCriteria, TestPathsByDirectoryAndFileName) {
  // `_test.go` is the shortest name the suffix rule takes: its stem is `_test` and nothing more.
  // `spec/helper.rb` and `test/x` pass by their directory, whatever the extension.
  for (const char* p : {"src/__tests__/a.ts", "pkg/foo.spec.tsx", "test_util.py", "lib/x_test.go", "spec/helper.rb",
                        "a/tests/b.rb", "test/x", "test_run.sh", "a/b.test.js", "pkg/util_test.py", "_test.go"})
    EXPECT_TRUE(is_test_path(p)) << p;
  // Near misses. `contest.py`, `latest/` and `mytests/` hold the word without a boundary before
  // it, `xtest.go` lacks the underscore, `spec.ts` has a single dot, and the `.rb` names have an
  // extension that the file name rules do not list.
  for (const char* p : {"src/contest.py", "latest/x.c", "spec.ts", "a/foo.test.rb", "test_.rb", "xtest.go",
                        "mytests/x.c", "src/test_util.rb"})
    EXPECT_FALSE(is_test_path(p)) << p;
  EXPECT_TRUE(path_has_dir_segment("a/spec/b", "spec"));
  EXPECT_FALSE(path_has_dir_segment("a/myspec/b", "spec"));
  // Here `spec` is the last part of the path and may be a file, so it is not a directory segment.
  EXPECT_FALSE(path_has_dir_segment("a/spec", "spec"));
  // Lines are kept verbatim, so `  c ` sorts first because a space comes before letters. The line
  // holding one blank is dropped, and the repeated `b` appears once.
  EXPECT_EQ(sort_unique_nonempty("b\n \na\nb\n  c \n"), (std::vector<std::string>{"  c ", "a", "b"}));
}

// One repository passes through several states, and each expectation counts the changes that have
// piled up so far. The order of the writes therefore matters.
TEST_F(KillCriteria, ScopeEscapeCountsEveryChangeOnceAndNeverThePlan) {
  fs::path repo = make_repo("solo");
  InDir in(repo);
  const std::string plan = (repo / "docs/plan.md").string();
  // No upstream and no origin: the unstaged and staged changes still count.
  EXPECT_EQ(eval("files_outside(plan_path) > 0", plan), Verdict::not_fired);
  // The plan is now the only changed file, so the count stays 0 and is not above 0.
  t::write_file(repo / "docs/plan.md", "# plan, edited\n");
  EXPECT_EQ(eval("files_outside(plan_path) > 0", plan), Verdict::not_fired) << "the plan itself never counts";
  t::write_file(repo / "src/a.py", "a = 2\n");
  EXPECT_EQ(eval("files_outside(plan_path) > 0", plan), Verdict::fired);
  t::write_file(repo / "src/b.py", "b = 1\n");
  // Staging is needed, as no `git diff` lists an untracked file. The plan, a.py and b.py have now
  // changed; without the plan that makes 2, which is above 1 but not above 2.
  sh(repo, "git add src/b.py");
  EXPECT_EQ(eval("files_outside(plan_path) > 1", plan), Verdict::fired);
  EXPECT_EQ(eval("files_outside(plan_path) > 2", plan), Verdict::not_fired);
  // A plan outside the repository has no place in it: every change counts.
  fs::path outside = t::tree() / "elsewhere.md";
  t::write_file(outside, "x\n");
  t::write_file(repo / "docs/plan.md", "# plan\n");
  // Commits the source changes, and with no base to measure from they stop counting. The plan,
  // edited again below, is then the only change: it counts for a plan that lies elsewhere and not
  // when it is itself the plan.
  sh(repo, "git add -A && git commit -q -m two");
  t::write_file(repo / "docs/plan.md", "# plan again\n");
  EXPECT_EQ(eval("files_outside(plan_path) > 0", outside.string()), Verdict::fired);
  // A plan passed relative to the current directory is found in the repository.
  EXPECT_EQ(eval("files_outside(plan_path) > 0", "docs/plan.md"), Verdict::not_fired);
}

// The clone's own branch tracks origin/main and takes its base from the upstream. The second round
// removes the upstream and must reach the same base through the fixed name origin/main.
TEST_F(KillCriteria, ScopeEscapeMeasuresFromTheUpstreamOrOriginMain) {
  fs::path seed = make_repo("seed");
  fs::path bare = t::tree() / "bare.git";
  sh(t::tree(), "git clone -q --bare seed bare.git");
  for (bool with_upstream : {true, false}) {
    const std::string name = with_upstream ? "tracked" : "untracked";
    sh(t::tree(), "git clone -q bare.git " + name);
    fs::path repo = t::tree() / name;
    // Branching from a remote-tracking ref sets an upstream by default, so it has to be removed
    // again for this round.
    if (!with_upstream) sh(repo, "git checkout -q -b work origin/main && git branch -q --unset-upstream");
    // A file changed in a commit and again in the working tree counts once.
    t::write_file(repo / "src/c.py", "c = 1\n");
    // From here c.py shows up in the diff from the base; the next write makes it show up in the
    // unstaged diff as well.
    sh(repo, "git add -A && git commit -q -m c");
    t::write_file(repo / "src/c.py", "c = 2\n");
    InDir in(repo);
    const std::string plan = (repo / "docs/plan.md").string();
    EXPECT_EQ(eval("files_outside(plan_path) > 0", plan), Verdict::fired) << name;
    // With the line above this fixes the count at exactly 1: the file is in two lists but sorted
    // into one entry.
    EXPECT_EQ(eval("files_outside(plan_path) > 1", plan), Verdict::not_fired) << name;
  }
}

TEST_F(KillCriteria, ScopeEscapeFallsBackToOriginMasterThenOriginHead) {
  // Each case names one remote-tracking ref at the first commit; a second
  // commit then changes a file that only a diff from that base can see.
  for (const std::string& ref : std::vector<std::string>{"master", "HEAD", "none"}) {
    fs::path repo = make_repo("fallback-" + ref);
    // `trunk` exists in every case but is not a name that `scope_escaped` tries, so by itself it
    // gives no base. The HEAD case works by pointing origin/HEAD at it.
    std::string setup = "git update-ref refs/remotes/origin/trunk HEAD";
    if (ref == "master") setup += " && git update-ref refs/remotes/origin/master HEAD";
    if (ref == "HEAD") setup += " && git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk";
    // The second commit leaves nothing unstaged or staged, so the two diffs that need no base are
    // empty. That is why the "none" case must not fire.
    sh(repo, setup + " && echo b > src/b.py && git add -A && git commit -q -m two");
    InDir in(repo);
    EXPECT_EQ(eval("files_outside(plan_path) > 0", (repo / "docs/plan.md").string()),
              ref == "none" ? Verdict::not_fired : Verdict::fired)
        << ref;
  }
}

TEST_F(KillCriteria, DeletedOrRenamedTestFilesFire) {
  for (const char* path : {"src/__tests__/a.ts", "pkg/foo.spec.tsx", "test_util.py", "lib/x_test.go", "spec/helper.rb"}) {
    // `git rm` stages the deletion and plain `rm` leaves it unstaged, which puts the `D` in
    // different columns of the status line. Both have to be recognized for each kind of test path.
    for (const char* how : {"git rm -q", "rm"}) {
      fs::path repo = t::tree() / "forms";
      // The directory is used again in each round, and a `.git` left over would carry the previous
      // round's history and index into the next.
      fs::remove_all(repo);
      t::write_file(repo / path, "x\n");
      sh(repo, std::string("git init -q -b main . && git add -A && git commit -q -m one && ") + how + " " + path);
      InDir in(repo);
      EXPECT_EQ(eval("any_test_file_deleted"), Verdict::fired) << how << " " << path;
    }
  }
  struct Case {
    const char* setup;
    Verdict want;
  };
  // A rename is judged by its old path: moving tests/test_a.py away fires, while moving
  // src/contest.py to the test-like name lib_test.go does not. Changing a test file's content is
  // not a deletion.
  for (const auto& c : std::vector<Case>{
           {"git rm -q tests/test_a.py", Verdict::fired},
           {"rm tests/test_a.py", Verdict::fired},
           {"git mv tests/test_a.py keep/a.py", Verdict::fired},
           {"git rm -q src/contest.py", Verdict::not_fired},
           {"echo x > tests/test_a.py", Verdict::not_fired},
           {"git mv src/contest.py lib_test.go", Verdict::not_fired},
       }) {
    fs::path repo = t::tree() / "del";
    fs::remove_all(repo);
    // `git mv` does not create the target directory, so `keep` has to be there before the rename
    // case runs.
    fs::create_directories(repo / "keep");
    t::write_file(repo / "tests/test_a.py", "def test(): pass\n");
    t::write_file(repo / "src/contest.py", "x = 1\n");
    sh(repo, "git init -q -b main . && git add -A && git commit -q -m one && " + std::string(c.setup));
    InDir in(repo);
    EXPECT_EQ(eval("any_test_file_deleted"), c.want) << c.setup;
  }
}

TEST_F(KillCriteria, AGitThatCannotStartOrFailsFiresNothing) {
  fs::path repo = make_repo("gitfail");
  // Commits tests/t.py and then stages its removal, which leaves a state in which a working git
  // makes the deletion predicate fire.
  sh(repo, "git rm -q src/a.py && mkdir -p tests && echo x > tests/t.py && git add -A && git commit -q -m t && "
           "git rm -q tests/t.py");
  fs::path failing = t::tree() / "failing-git";
  // Prints something that could pass for a root directory and then exits 3. A reader that ignored
  // the exit status would take /nowhere as the top level.
  t::write_file(failing, "#!/bin/sh\necho /nowhere\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  InDir in(repo);
  // Proves first that the repository does fire with the real git, so the "not fired" answers below
  // come from the broken program and not from the setup.
  ASSERT_EQ(eval("any_test_file_deleted"), Verdict::fired);
  for (const std::string& git : {(t::tree() / "no-such-git").string(), failing.string()}) {
    EXPECT_EQ(eval("any_test_file_deleted", "p", "s", git), Verdict::not_fired) << git;
    EXPECT_EQ(eval("files_outside(plan_path) > 0", "p", "s", git), Verdict::not_fired) << git;
    EXPECT_EQ(git_root(git), repo.string()) << "the root falls back to the current directory";
  }
}

// Each row is a whole `run` with the manifest at iteration 2, so `iteration >= 1` and `iteration
// >= 2` fire while `> 50` and `> 99` do not. A criterion that would fire but must be skipped shows
// up as a wrong name in `out`.
TEST_F(KillCriteria, PlansDeclareCriteriaInFrontMatterOrTheirBodySection) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "{plan}" and "{state}" are filled in
    std::string plan;
    std::string out;
    std::string err;
    int status;
  };
  // Stops right after the `kill_criteria:` line, so a row adds its own entries and the closing
  // `---`.
  const std::string fm = "---\ntitle: x\nkill_criteria:\n";
  // In the body section row the first line beginning `---` is also the last, so the front matter
  // is empty; the unfenced entry and the one under "## Next" must both be passed over. In the last
  // row `status:` closes the block and drops `stray`, and the reopened block's predicate goes to
  // the still latest entry `a`.
  for (const auto& c : std::vector<Case>{
           {"no arguments", {}, "", "", "kill-criteria: WARN: check_kill_criteria called without plan_path - skipping\n",
            0},
           {"the verb word first",
            {"kill-check", "{plan}", "--state-file", "{state}"},
            fm + "  - name: long\n    predicate: iteration >= 2\n    reason: too long\n---\n",
            "KILL_CRITERIA_FIRED long|too long\n",
            "",
            1},
           {"front matter wins over the body",
            {"{plan}", "--state-file={state}"},
            fm + "  - name: fm\n    predicate: iteration > 99\n---\n## Kill Criteria\n```\nkill_criteria:\n  - name: "
                 "body\n    predicate: iteration >= 1\n```\n",
            "",
            "",
            0},
           {"the body section when the opening line is the last line",
            {"{plan}", "--state-file", "{state}"},
            "# t\n## Kill Criteria  \nkill_criteria:\n  - name: outside\n    predicate: iteration >= 1\n```\n"
            "kill_criteria:\n  - name: body\n    predicate: iteration >= 1\n```\n## Next\n```\nkill_criteria:\n  - "
            "name: later\n    predicate: iteration >= 1\n```\n---",
            "KILL_CRITERIA_FIRED body|body\n",
            "",
            1},
           {"unindented items",
            {"{plan}", "--state-file", "{state}"},
            fm + "- name: a\n  predicate: iteration >= 1\n---\n",
            "",
            "",
            0},
           {"quotes stripped, trailing blanks kept",
            {"{plan}", "--state-file", "{state}"},
            fm + "  - name: \"stop'\n    predicate: 'iteration >= 1\"\n    reason: \"spent  \n---\n",
            "KILL_CRITERIA_FIRED stop|spent  \n",
            "",
            1},
           {"two firing criteria, a later field replacing an earlier one",
            {"{plan}", "--state-file", "{state}"},
            fm + "  - name: first\n    predicate: iteration > 50\n    predicate: iteration >= 1\n  - name: second\n"
                 "    predicate: iteration >= 1\n---\n",
            "KILL_CRITERIA_FIRED first|first\n",
            "",
            1},
           {"missing fields and unparseable predicates warn and go on",
            {"{plan}", "--state-file", "{state}", "--unknown", "second-plan.md"},
            fm + "  - name: one\n    predicate: iteration > 50\n  - name: two\n  - name: three\n    predicate: "
                 "iteration = 1\n  -  name: four\n     predicate: iteration >= 2\n   other: 1\n---\n",
            "KILL_CRITERIA_FIRED four|four\n",
            "kill-criteria: WARN: kill_criteria entry 2 missing required fields - skipping\n"
            "kill-criteria: WARN: kill_criteria entry 'three' predicate 'iteration = 1' is unparseable - skipping\n",
            1},
           {"a block closed by a top-level key and reopened",
            {"{plan}", "--state-file", "{state}"},
            fm + "  - name: a\nstatus: open\n  - name: stray\n    predicate: iteration >= 1\nkill_criteria: []\n"
                 "    predicate: iteration >= 1\n---\n",
            "KILL_CRITERIA_FIRED a|a\n",
            "",
            1},
       }) {
    fs::path plan = t::tree() / "plan.md";
    fs::path state = t::tree() / "target-state.md";
    t::write_file(plan, c.plan);
    // Written afresh for every row, because a row that warns appends its warning to this file.
    t::write_file(state, "iteration: 2\n");
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // The placeholder is replaced inside the word, which also covers `--state-file={state}`; 6
      // and 7 are the lengths of the two placeholders.
      if (auto p = a.find("{plan}"); p != std::string::npos) a.replace(p, 6, plan.string());
      if (auto p = a.find("{state}"); p != std::string::npos) a.replace(p, 7, state.string());
      args.push_back(a);
    }
    InDir in(t::tree());
    Outcome o = run(args);
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.status, c.status) << c.what;
  }
}

// The big and the badly encoded plan both declare a criterion that would fire if it were read, so
// an empty outcome shows that the file was refused. None of the four cases may warn either.
TEST_F(KillCriteria, MissingOrUnreadablePlansEndQuietly) {
  fs::path big = t::tree() / "big.md";
  // The padding alone is 4 MiB, so the lines before it push the file just over the limit for
  // documents.
  t::write_file(big, "---\nkill_criteria:\n  - name: a\n    predicate: iteration >= 1\n---\n" +
                         std::string(4 * 1024 * 1024, '#'));
  fs::path latin = t::tree() / "latin.md";
  // The byte e9 followed by a newline is not valid UTF-8, which makes the whole plan unreadable.
  t::write_file(latin, "---\nkill_criteria:\n  - name: caf\xe9\n    predicate: iteration >= 1\n---\n");
  fs::create_directories(t::tree() / "dir.md");
  InDir in(t::tree());
  for (const fs::path& p : {t::tree() / "missing.md", t::tree() / "dir.md", big, latin}) {
    Outcome o = run({p.string()});
    EXPECT_EQ(o.out, "") << p;
    EXPECT_EQ(o.err, "") << p;
    EXPECT_EQ(o.status, 0) << p;
  }
}

TEST_F(KillCriteria, WarningsAreAppendedToAnExistingManifestOnly) {
  fs::path repo = make_repo("warned");
  InDir in(repo);
  // The default manifest lies under the repository root; missing, it is not created.
  EXPECT_EQ(run({}).status, 0);
  EXPECT_FALSE(fs::exists(repo / ".jiv"));
  fs::create_directories(repo / ".jiv");
  t::write_file(repo / ".jiv/target-state.md", "iteration: 1\n");
  Outcome o = run({});
  EXPECT_EQ(o.err, "kill-criteria: WARN: check_kill_criteria called without plan_path - skipping\n");
  const std::string kept = t::read_file(repo / ".jiv/target-state.md");
  // The whole file has to match: the old content still first, then exactly one record. The time is
  // checked by its shape only, since the clock decides its value.
  const std::regex form(
      "iteration: 1\n\n## Kill Criteria Warning\n- \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ: "
      "check_kill_criteria called without plan_path - skipping\n");
  EXPECT_TRUE(std::regex_match(kept, form)) << kept;
  // STATE_FILE names the manifest when no option does; the option wins over it.
  fs::path env_state = t::tree() / "env-state.md";
  fs::path opt_state = t::tree() / "opt-state.md";
  // Both files are made beforehand because a warning is appended only to a file that exists.
  t::write_file(env_state, "");
  t::write_file(opt_state, "");
  ::setenv("STATE_FILE", env_state.string().c_str(), 1);
  run({});
  EXPECT_NE(t::read_file(env_state).find("## Kill Criteria Warning"), std::string::npos);
  // `STATE_FILE` is still set during this run, so the record in the option's file shows which of
  // the two wins.
  run({"--state-file", opt_state.string()});
  EXPECT_NE(t::read_file(opt_state).find("## Kill Criteria Warning"), std::string::npos);
  // Searches for a second "Warning" after the first one. Finding none means that the file from the
  // environment got a single record.
  EXPECT_EQ(t::read_file(env_state).find("Warning", t::read_file(env_state).find("Warning") + 1), std::string::npos)
      << "the second warning went to the option's file only";
}

TEST_F(KillCriteria, TheGitProgramComesFromTheEnvironmentOrTheOption) {
  fs::path repo = make_repo("bins");
  // Leaves tests/t.py as a staged deletion, so the status of a run tells whether a working git was
  // asked.
  sh(repo, "git rm -q src/a.py && mkdir tests && echo x > tests/t.py && git add -A && git commit -q -m t && "
           "git rm -q tests/t.py");
  fs::path plan = t::tree() / "plan.md";
  t::write_file(plan, "---\nkill_criteria:\n  - name: del\n    predicate: any_test_file_deleted\n---\n");
  fs::path log = t::tree() / "git.log";
  fs::path wrapper = t::tree() / "logging-git";
  // Notes its arguments and then becomes the real git, so the answers stay the same while the log
  // proves that this program was the one called.
  t::write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec git \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  InDir in(repo);
  ::setenv("JIV_KILLCHECK_GIT_BIN", (t::tree() / "absent-git").string().c_str(), 1);
  // The named program does not exist, so nothing fires. Status 0 shows that the variable was
  // obeyed, since the default git would have given 1.
  EXPECT_EQ(run({plan.string()}).status, 0);
  // The variable still names the absent program here, so status 1 shows that the option overrides
  // it.
  EXPECT_EQ(run({plan.string(), "--git-bin=" + wrapper.string()}).status, 1);
  EXPECT_NE(t::read_file(log).find("status --porcelain"), std::string::npos);
  // A separated option takes the next word even when it looks like an option.
  EXPECT_EQ(run({"--git-bin", "--state-file", plan.string()}).status, 0);
}

}  // namespace
}  // namespace jiv::kill_criteria
