/*
 * Runs the wave check against a real git repository built for each test, and the parts that need
 * no repository on their own. The fixture writes a plan around a piece of YAML and returns the
 * finding lines, which are compared whole, so wording, order and repeats all count. Other tables
 * drive the verify path scan, the command line with its exit codes, the argument parser for fork
 * and join, and the glob intersection. Most tables print the failing row's input, as one loop
 * serves all rows.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "plans/wave/wave.h"

namespace jiv::wave {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using Lines = std::vector<std::string>;

// A repository whose files the surfaces and verify commands are held against.
class WaveCheck : public ::testing::Test {
 protected:
  fs::path repo = tree() / "repo";
  // No commit is needed: the listing under test also returns untracked files. "scripts/check" has
  // no extension and "scripts/tools" is a directory, which the interpreter rows of VerifyPaths
  // depend on.
  void SetUp() override {
    fs::create_directories(repo);
    ASSERT_EQ(git(repo, {"init", "-q"})->status, 0);
    for (const char* f : {"src/a.txt", "src/list.txt", "src/main.rs", "docs/guide.md", "scripts/check",
                          "tests/test_x.py"})
      write_file(repo / f, "x\n");
    fs::create_directories(repo / "scripts" / "tools");
    write_file(repo / "scripts" / "tools" / "keep", "");
  }
  // `yaml` must end with a newline, since the closing fence is appended straight after it. The
  // plan lies beside the repository, so it never shows up among the files that globs expand to,
  // and each call overwrites the one before.
  fs::path plan(const std::string& yaml) {
    fs::path p = tree() / "plan.md";
    write_file(p, "# Plan\n\n## Execution Strategy\n```yaml\n" + yaml + "```\n");
    return p;
  }
  // On failure the reason is recorded and an empty list returned. A successful check yields at
  // least one line, so the caller's comparison then fails as well.
  Lines check(const std::string& yaml) {
    auto r = check_plan(plan(yaml), repo);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Lines{};
  }
};

TEST_F(WaveCheck, SurfaceFindingsOfParallelWaves) {
  // The "{}" is filled with the row's mode below. The first "{}" in the finished text is replaced,
  // so a surface in the table must not contain one.
  const std::string two_tasks = "waves:\n  - wave: 1\n    mode: {}\n    tasks: [a, b]\n";
  struct Case {
    std::string mode;
    std::string surfaces_a, surfaces_b;
    Lines want;
  };
  // The second row collides only because "./src//a.txt" is normalised to "src/a.txt". "Parallel"
  // with a capital is not the parallel mode, so its shared surface passes. In the row with two
  // globs the pair comes first because its example "src/l.txt" sorts before "src/list.txt".
  const Case cases[] = {
      {"parallel", "[src/a.txt]", "[src/main.rs]", {"O\twave strategy checks passed"}},
      {"parallel", "[src/a.txt]", "[./src//a.txt]", {"E\tparallel tasks share surface 'src/a.txt': a, b"}},
      {"sequential", "[src/a.txt]", "[src/a.txt]", {"O\twave strategy checks passed"}},
      {"Parallel", "[src/a.txt]", "[src/a.txt]", {"O\twave strategy checks passed"}},
      {"parallel", "[\"src/*.txt\"]", "[src/list.txt]",
       {"X\tparallel tasks share surface 'src/*.txt' ~ 'src/list.txt': a, b"}},
      // Two globs: the pair on a common example, and each repository file both cover.
      {"parallel", "[\"src/*.txt\"]", "[\"src/l*\"]",
       {"X\tparallel tasks share surface 'src/*.txt' ~ 'src/l*': a, b",
        "X\tparallel tasks share surface 'src/list.txt': a, b"}},
      {"parallel", "[\"docs/*.md\"]", "[\"src/*.txt\"]", {"O\twave strategy checks passed"}},
      // A literal nobody has on disk yet still collides with a glob over it.
      {"parallel", "[\"gen/*\"]", "[gen/new.txt]", {"X\tparallel tasks share surface 'gen/*' ~ 'gen/new.txt': a, b"}},
  };
  for (const auto& c : cases) {
    std::string yaml = "tasks:\n  - id: a\n    surface: " + c.surfaces_a + "\n  - id: b\n    surface: " + c.surfaces_b +
                       "\n" + two_tasks;
    yaml.replace(yaml.find("{}"), 2, c.mode);
    EXPECT_EQ(check(yaml), c.want) << yaml;
  }
}

// Task a runs in the first wave. Of its three dependencies, c runs in the second and is reported,
// b shares the wave, and z is in none, so the last two give no line. The "undefined" id in the
// second plan has no task entry and is passed over.
TEST_F(WaveCheck, OrderingAndTasksListedTwice) {
  EXPECT_EQ(check("tasks:\n"
                  "  - id: a\n    blocked_by: [c, b, z]\n"
                  "  - id: b\n"
                  "  - id: c\n"
                  "waves:\n  - tasks: [a, b]\n  - tasks: [c]\n"),
            (Lines{"X\ttask a blocked_by c, which runs in a later wave"}));
  // The task sits in two waves, so its verify is checked (and found wanting) twice.
  EXPECT_EQ(check("tasks:\n  - id: a\n    verify: cat missing.txt\n"
                  "waves:\n  - tasks: [a]\n  - tasks: [a, undefined]\n"),
            (Lines{"X\ttask a verify names missing.txt, which is not on disk and no task surface creates it",
                   "X\ttask a verify names missing.txt, which is not on disk and no task surface creates it"}));
}

TEST_F(WaveCheck, VerifyPaths) {
  struct Case {
    std::string verify;
    std::optional<std::string> missing;
  };
  // Each row pins one rule of the scan: "::" cut off, redirect targets skipped, input files
  // tested, option values tested, assignments and URLs ignored. The expected path is the word
  // after stripping, as "(cat 'src/gone.md')" shows, where the quote and bracket are gone.
  const Case cases[] = {
      {"make test -j 4", std::nullopt},
      {"pytest tests/test_x.py::test_one", std::nullopt},
      {"pytest tests/test_y.py::test_one", "tests/test_y.py"},
      {"sh scripts/check", std::nullopt},
      // A directory will not do where a file is run, nor where the name has an extension.
      {"bash -e scripts/tools", "scripts/tools"},
      {"ls scripts/tools", std::nullopt},
      {"ls scripts/tools.d", "scripts/tools.d"},
      {"ls scripts/tools/x.cfg", "scripts/tools/x.cfg"},
      {"echo ok > out/log.txt", std::nullopt},
      {"echo ok 2>>out/err.txt", std::nullopt},
      {"wc -l <src/a.txt", std::nullopt},
      {"wc -l 0<src/nope.txt", "src/nope.txt"},
      {"tool --config=conf/app.toml", "conf/app.toml"},
      {"FOO=bar/baz.txt run", std::nullopt},
      {"git diff origin/main..HEAD && curl https://x.io/a.json", std::nullopt},
      {"cat $DIR/a.txt", std::nullopt},
      // Created by a task's surface, literal or glob, so not missing yet.
      {"cat gen/out.txt && cat build/x.o", std::nullopt},
      // Only the first missing path is reported, from whichever segment holds it.
      {"test -f src/a.txt; cat one/missing.txt | cat two/missing.txt", "one/missing.txt"},
      {"(cat 'src/gone.md')", "src/gone.md"},
  };
  // Neither "gen/out.txt" nor "build/x.o" exists in the repository. The first is covered by the
  // literal and the second by the glob, so the row naming both expects no missing path.
  const std::vector<std::string> surfaces = {"gen/out.txt", "build/*"};
  for (const auto& c : cases) {
    Task t{"t", {}, {}, c.verify};
    EXPECT_EQ(missing_verify_path(t, repo, surfaces), c.missing) << c.verify;
  }
  write_file(tree() / "home" / "present.txt", "");
  {
    EnvScope home("HOME", (tree() / "home").string());
    // The first file exists under HOME, so the scan goes on to the second. The result keeps the
    // "~/" and does not show the expanded path.
    EXPECT_EQ(missing_verify_path({"t", {}, {}, "cat ~/present.txt ~/absent.txt"}, repo, {}), "~/absent.txt");
  }
  {
    // Without HOME the task's check ends at its first "~/" path, with no finding.
    EnvScope home("HOME", std::nullopt);
    EXPECT_EQ(missing_verify_path({"t", {}, {}, "cat ~/x /no/such/file"}, repo, {}), std::nullopt);
    // The absolute path comes first here and is reported before the scan reaches "~/x". With the
    // row above, this shows that the order of the words decides.
    EXPECT_EQ(missing_verify_path({"t", {}, {}, "cat /no/such/file ~/x"}, repo, {}), "/no/such/file");
  }
}

TEST_F(WaveCheck, OddFileNamesAreMatchedAsTheyStand) {
  // The blank and quotes would break a listing that is split on blanks or quoted by git. The "[1]"
  // would match only "1" if the name were ever used as a pattern.
  const std::string odd = "src/we ird's \"q\" [1].txt";
  write_file(repo / odd, "");
  auto files = repository_files(repo);
  ASSERT_TRUE(files) << files.error();
  EXPECT_NE(std::find(files->begin(), files->end(), odd), files->end());
  EXPECT_EQ(check("tasks:\n  - id: a\n    surface: [\"src/*.txt\"]\n  - id: b\n    surface: [\"src/w*\"]\n"
                  "waves:\n  - mode: parallel\n    tasks: [a, b]\n"),
            (Lines{"X\tparallel tasks share surface 'src/*.txt' ~ 'src/w*': a, b",
                   "X\tparallel tasks share surface '" + odd + "': a, b"}));
}

TEST_F(WaveCheck, CheckCommandLines) {
  write_file(tree() / "none.md", "# nothing\n");
  // Called for the file it writes; the rows below name it as "plan.md" relative to `tree()`.
  plan("tasks:\n  - id: a\nwaves:\n  - tasks: [a]\n");
  fs::create_directories(tree() / "plain");
  struct Case {
    Lines args;
    Result<fs::path, std::string> cwd;
    int code;
    std::string out, err;
  };
  const std::string usage = "usage: jiv-agents wave check <plan.md> [--repo <dir>]\n";
  // Only the usage rows expect 2 and text on `err`; the others return 0 and report on `out`, even
  // when the plan or the repository cannot be used. The row without a working directory has valid
  // arguments, since wrong ones would be reported first.
  const Case cases[] = {
      {{"plan.md", "--repo", "repo"}, tree(), 0, "O\twave strategy checks passed\n", ""},
      {{"--repo=" + repo.string(), "plan.md"}, tree(), 0, "O\twave strategy checks passed\n", ""},
      // The plan resolves against the working directory, the repository where --repo says.
      {{"plan.md"}, repo, 0, "U\tplan could not be read: No such file or directory\n", ""},
      {{"none.md", "--repo", "repo"}, tree(), 0, "U\tplan has no YAML Execution Strategy\n", ""},
      {{"plan.md", "--repo", "plain"}, tree(), 0,
       "W\trepository root could not be resolved; verify and glob checks skipped\n", ""},
      {{"plan.md"}, Err(std::string("No such file or directory")), 0,
       "U\tcurrent directory unavailable: No such file or directory\n", ""},
      {{}, tree(), 2, "", usage},
      {{"a.md", "b.md"}, tree(), 2, "", usage},
      {{"a.md", "--json"}, tree(), 2, "", usage},
      {{"a.md", "--repo"}, tree(), 2, "", usage},
      {{"--repo", "repo"}, tree(), 2, "", usage},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_check(c.args, c.cwd, out, err), c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(WaveVerb, UsageLines) {
  struct Case {
    Lines args;
    std::string err;
  };
  // Every row must return 2, print nothing on `out` and give the exact text on `err`, which starts
  // with the operation's name once that is known. A "--task" without a value has its own message,
  // unlike a trailing "--wave", which OperationArguments shows to count as not given.
  const Case cases[] = {
      {{}, "usage: jiv-agents wave check|fork|join ...\n"},
      {{"merge"},
       "usage: jiv-agents wave check <plan> [--repo <dir>] | fork <plan> --wave <n> [--task <id> ...] | join <plan> "
       "--wave <n> --base <sha> [--task <id> ...]\n"},
      {{"fork", "p.md"}, "wave fork: --wave is required\n"},
      {{"join", "p.md", "--wave", "1"}, "wave join: --base is required\n"},
      {{"join", "--wave=1", "--base=abc"}, "wave join: plan path is required\n"},
      {{"fork", "p.md", "--wave", "1", "--task"}, "wave fork: --task requires a task id\n"},
      {{"fork", "p.md", "q.md"}, "wave fork: unexpected wave argument: q.md\n"},
      {{"join", "p.md", "-x"}, "wave join: unexpected wave argument: -x\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run(c.args, out, err), 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(WaveVerb, OperationArguments) {
  // The empty word is taken as the plan and accepted, so a given plan is not told from a missing
  // one by its text. Of the two waves the last wins, while tasks add up in order across both
  // spellings.
  auto a = parse_wave_operation_args({"--wave", "1", "", "--task=x", "--wave=2", "--task", "y", "--base", "b1"}, true);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->plan, "");
  EXPECT_EQ(a->wave, "2");
  EXPECT_EQ(a->base, "b1");
  EXPECT_EQ(a->tasks, (Lines{"x", "y"}));
  // A value option last leaves it unset; fork takes a base and ignores it.
  EXPECT_EQ(parse_wave_operation_args({"p", "--wave", "1", "--wave"}, false).error(), "--wave is required");
  EXPECT_TRUE(parse_wave_operation_args({"p", "--wave", "1", "--base", "z"}, false));
  EXPECT_EQ(parse_wave_operation_args({"p", "--wave", "1", "--base"}, true).error(), "--base is required");
}

TEST(WaveCommonExample, GlobPairs) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<std::string> example;
  };
  // The expected texts depend on the order in which shared_char tries characters and on the order
  // of the walk, so changing either can alter them without being wrong. "*" with "*" gives "a"
  // because an empty path does not count. The class "[!ax0/_.!-]" excludes every preferred
  // character except the blank, and "[k-m]" with "[l]" shares none of them, so 'l' comes from the
  // range edges.
  const Case cases[] = {
      {"src/*.txt", "src/l*", "src/l.txt"},
      {"docs/*.md", "src/*.txt", std::nullopt},
      // "*" crosses "/", so a pattern of one directory meets one of a deeper one.
      {"src/*", "src/a/b/*.rs", "src/a/b/.rs"},
      {"*", "*", "a"},
      {"[!a]*", "[a-c]*", "b"},
      {"[!a-z]", "[a-z]", std::nullopt},
      {"[!ax0/_.!-]", "[!ax0/_.!-]", " "},
      {"[k-m]", "[l]", "l"},
      {"?", "[!!]", "a"},
      {"x?z", "x[!y]z", "xaz"},
  };
  for (const auto& c : cases) EXPECT_EQ(common_example(c.a, c.b), c.example) << c.a << " ~ " << c.b;
}

}  // namespace
}  // namespace jiv::wave
