// The plan checks as a caller meets them: `jiv-agents kill-check` answering by
// exit status with its verdict before its warnings, and `jiv-agents
// surface-check` carrying its verdict in lines with exit 0 and refusing only
// usage.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

// Runs `jiv-agents` with the given words behind the program's own path. `emplace` does not
// overwrite, so a STATE_FILE the test has put in `o` survives, while a test that sets none gets
// the `nullopt` entries in place of whatever the surrounding shell holds.
ProcResult agents(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), bin("jiv-agents").string());
  o.env.emplace("STATE_FILE", std::nullopt);
  o.env.emplace("JIV_KILLCHECK_GIT_BIN", std::nullopt);
  if (!o.cwd) o.cwd = tree();
  return run(args, o);
}

// The complete stderr of a refused call and also the opening line of the help text, so both are
// compared with the same constant.
const char* kUsage = "usage: jiv-agents surface-check <plan.md> [--repo <dir>] [--base <ref>]\n";

TEST(PlanChecks, KillCheckPrintsTheFiredCriterionBeforeItsWarnings) {
  const fs::path plan = tree() / "plan.md";
  const fs::path state = tree() / "target-state.md";
  // Both criteria concern the same counter. `odd` uses `==`, which is reported as unparseable, and
  // `long` uses `>=`, which parses. With the iteration at 2, `2 >= 2` fires `long`. The bad entry
  // stands first in the plan, so a report in plan order would put the warning ahead of the
  // verdict.
  write_file(plan,
             "---\nkill_criteria:\n  - name: odd\n    predicate: iteration == 2\n  - name: long\n    predicate: "
             "iteration >= 2\n    reason: ran two rounds\n---\n");
  write_file(state, "iteration: \"2\"\n");
  // Both streams into one pipe show the order in which they were written.
  auto both = run({"/bin/sh", "-c", "\"$0\" kill-check \"$1\" --state-file \"$2\" 2>&1",
                   bin("jiv-agents").string(), plan.string(), state.string()});
  // The words after the script become `$0`, `$1` and `$2`, so the paths need no quoting of their
  // own. The shell ends with the status of its last command, so this 1 is kill-check's own.
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.out,
            "KILL_CRITERIA_FIRED long|ran two rounds\n"
            "kill-criteria: WARN: kill_criteria entry 'odd' predicate 'iteration == 2' is unparseable - skipping\n");
  // The warning goes into the manifest as well as to stderr, under a heading of its own. The state
  // file is therefore changed by the run, and the next call reads it with that section added.
  EXPECT_NE(read_file(state).find("\n## Kill Criteria Warning\n- "), std::string::npos);

  // The same manifest, now named by the environment instead of `--state-file`, gives the same exit
  // status.
  RunOptions env_state;
  env_state.env["STATE_FILE"] = state.string();
  EXPECT_EQ(agents({"kill-check", plan.string()}, env_state).exit_code, 1);
  // Here the helper's `nullopt` entry applies. With the counter at 1, `1 >= 2` is false, `long`
  // does not fire and the exit status is 0.
  auto quiet = agents({"kill-check", plan.string()}, RunOptions{});
  EXPECT_EQ(quiet.exit_code, 0) << "no manifest: the iteration counter is 1";
  // Repeating the verb word is not an error.
  EXPECT_EQ(agents({"kill-check", "kill-check", plan.string()}, RunOptions{}).exit_code, 0);

  // A missing plan path is a warning with exit 0, not a usage error. Exit 1 stands for a fired
  // criterion, so a call that checks nothing must not return it.
  auto bare = agents({"kill-check"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "kill-criteria: WARN: check_kill_criteria called without plan_path - skipping\n");
}

// The criteria sit in a fenced yaml block under a heading here, not in front matter, and the
// counter is nested under `verification`. With `consecutive_failures` at 3, `3 >= 3` fires.
TEST(PlanChecks, KillCheckReadsTheManifestTheEnvironmentNames) {
  const fs::path plan = tree() / "plan.md";
  const fs::path state = tree() / "manifest.md";
  write_file(plan, "# Plan\n\n## Kill Criteria\n```yaml\nkill_criteria:\n  - name: stuck\n    predicate: "
                   "same_test_failing_for >= 3\n```\n");
  write_file(state, "verification:\n  consecutive_failures: 3\n");
  RunOptions o;
  o.env["STATE_FILE"] = state.string();
  o.cwd = tree();
  // Calls `run` directly, so the helper's entries for STATE_FILE and JIV_KILLCHECK_GIT_BIN play no
  // part.
  auto r = run({bin("jiv-agents").string(), "kill-check", plan.string()}, o);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The entry has no `reason`, so its name is printed on both sides of the bar.
  EXPECT_EQ(r.out, "KILL_CRITERIA_FIRED stuck|stuck\n");
}

TEST(PlanChecks, SurfaceCheckRefusesOnlyUsage) {
  const fs::path plan = tree() / "plan.md";
  // This block is itself faulty and yields an `E` line once it is checked. An empty stdout in the
  // first loop thus shows that the arguments are refused before the plan is judged.
  write_file(plan, "---\nsurface: []\n---\n");
  // The refused forms are no plan, a flag without its value (two cases), a second plan, an unknown
  // flag, and a longer word that merely begins like `--repo`.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"surface-check"},
           {"surface-check", plan.string(), "--repo"},
           {"surface-check", plan.string(), "--base"},
           {"surface-check", plan.string(), "other.md"},
           {"surface-check", "-x", plan.string()},
           {"surface-check", "--repository=.", plan.string()},
       }) {
    auto r = agents(words);
    EXPECT_EQ(r.exit_code, 2) << words.back();
    EXPECT_EQ(r.out, "") << words.back();
    EXPECT_EQ(r.err, kUsage) << words.back();
  }
  const std::string help = std::string(kUsage) +
                           "\nChecks a plan's surface: block and walks each changed answerer's\nsymbol into every "
                           "language tree at the merge base.\n\nLine protocol (stdout, TAB-separated, one per line):\n"
                           "  E\t<error>     the block fails the gate\n  W\t<warning>   walk finding the caller "
                           "graduates\n  X\t<refusal>   a reader in another tree no answerer names\n  O\t<receipt>   "
                           "progress; printed beside a clean block\n  U\t<reason>    the block could not be checked\n"
                           "Exit 0 always; the lines carry the verdict.\n";
  // Help wins over other faults: `-h` counts even where the value of `--base` is expected, and
  // after `-x`, which is refused on its own. Help goes to stdout with exit 0, unlike the same
  // usage line after a refusal.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"surface-check", "--help"}, {"surface-check", plan.string(), "--base", "-h"}, {"surface-check", "-x", "-h"}}) {
    auto r = agents(words);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
  // The verdict is in the lines: a failing block still exits 0.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"surface-check", plan.string()},
           {"surface-check", "--repo=" + tree().string(), plan.string(), "--base", "main"},
           {"surface-check", "surface-check", "--base=-x", plan.string()}}) {
    // The three calls cover flags before and after the plan, values attached with `=` or given as
    // the next word, and a doubled verb. An attached value may start with a dash, as `--base=-x`
    // shows.
    auto r = agents(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "E\tsurface: must be a block of keys (question, sweep, answerers, count, count_after), not `[]`\n");
  }
  // An unreadable plan is not a usage fault: it gives a `U` line and exit 0.
  auto missing = agents({"surface-check", (tree() / "absent.md").string()});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "U\tplan file could not be read\n");
}

TEST(PlanChecks, SurfaceCheckWalksTheRepositoryItIsGiven) {
  const fs::path repo = tree() / "repo";
  // The symbol is defined in the Python tree and called from the TypeScript tree, which is what
  // the cross-language walk has to notice.
  write_file(repo / "src/rule.py", "def route_kind_of(x): pass\n");
  write_file(repo / "web/use.ts", "route_kind_of(1)\n");
  RunOptions g;
  g.cwd = repo;
  // A commit needs an identity, and the null global configuration keeps the machine's own git
  // settings, such as commit signing, out of the test.
  g.env = {{"GIT_AUTHOR_NAME", "t"},         {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
           {"GIT_COMMITTER_NAME", "t"},      {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
           {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  ASSERT_EQ(run({"/bin/sh", "-c", "git init -q -b main . && git add -A && git commit -q -m one"}, g).exit_code, 0);
  const fs::path plan = tree() / "plan.md";
  // The plan lists only `src/rule.py` as an answerer and leaves `web/use.ts` unnamed.
  write_file(plan,
             "---\nsurface:\n  question: Who decides the route kind?\n  sweep: rg route_kind\n  answerers:\n"
             "    - at: src/rule.py:1 route_kind_of\n      disposition: dual-logic\n      reads: x\n      emits: y\n"
             "  count: 1\n  count_after: 1\n---\n");
  auto r = agents({"surface-check", plan.string(), "--repo", repo.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two trees read the symbol, one file each. The Python one is named by the plan, so one reader
  // is unlisted and gets the `X` line. That refusal still comes with exit 0.
  EXPECT_EQ(r.out,
            "O\tquestion `Who decides the route kind?`, 1 answerer(s), count 1, count_after 1\n"
            "X\t`route_kind_of` is read in ts at 1 file(s) no answerer names: web/use.ts. Sweep that tree and list "
            "each reader with a disposition (out-of-scope with a reason when it does not answer this question).\n"
            "O\tcross-language walk at HEAD: 1 symbol(s), readers by tree python 1, ts 1; 1 unlisted\n");
}

}  // namespace
}  // namespace jiv::testing
