/*
 * Pins the rule table and its compiled form, the classifier, the monitor mark, the directory walk
 * and the TOML reader. The first test also holds the remedy table to the same names and order, so
 * a new rule needs a change in both tables and here. The walk tests build job trees on disk, set
 * modification times where age matters, and sort the results before comparing, because directory
 * listings come in no fixed order.
 */
#include "plans/scratch/rules.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/testkit/test_env.h"
#include "plans/scratch/evidence.h"

namespace jiv::scratch {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using namespace std::chrono_literals;

TEST(ScratchRules, TableOrderAndEverySourceCompiles) {
  const std::vector<std::string> names = {"longtext_arg", "jiv_wrap_json", "ci_probe",  "pr_threads",
                                          "gate_wait",    "liveness",      "transcript", "events",
                                          "file_patch",   "git_wrap",      "test_lint", "pr_state",
                                          "graph",        "jiv_internal",  "vault_doc", "config"};
  // Asserted, not merely expected, because the loop below indexes both tables by position.
  ASSERT_EQ(rules().size(), 16u);
  ASSERT_EQ(rules_compiled().size(), 16u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rules()[i].name, names[i]);
    EXPECT_EQ(rules_compiled()[i].name, names[i]);
    // A source that fails to compile is dropped silently, so comparing the list sizes is what
    // brings a broken expression to light.
    EXPECT_EQ(rules_compiled()[i].any.size(), rules()[i].any.size()) << names[i];
    EXPECT_EQ(rules_compiled()[i].all.size(), rules()[i].all.size()) << names[i];
  }
  // The same address twice shows that the table is kept and not rebuilt for each call.
  EXPECT_EQ(&rules_compiled(), &rules_compiled());
  // The remedy table carries the same 16 names first, then the copy shape and the fallback.
  ASSERT_EQ(remedies().size(), 18u);
  std::vector<std::size_t> fileable;
  for (std::size_t i = 0; i < remedies().size(); ++i) {
    if (i < 16) {
      EXPECT_EQ(remedies()[i].shape, names[i]);
    }
    // Positions are recorded counting from 1, so the 17 in the expected list is `copy_for_diff` at
    // index 16.
    if (remedies()[i].fileable) fileable.push_back(i + 1);
    // A row may be filed exactly when it has a probe, so the sweep can ask whether the verb
    // already exists before it files an idea.
    EXPECT_EQ(remedies()[i].fileable, remedies()[i].probe.has_value()) << remedies()[i].shape;
    if (remedies()[i].probe) {
      EXPECT_TRUE(regex::Regex::compile(remedies()[i].probe->pattern)) << remedies()[i].shape;
    }
  }
  EXPECT_EQ(fileable, (std::vector<std::size_t>{2, 3, 4, 6, 8, 13, 17}));
  EXPECT_EQ(remedies()[16].shape, "copy_for_diff");
  EXPECT_EQ(remedies()[17].shape, "unknown");
}

TEST(ScratchRules, ClassifyEdgeCases) {
  struct Case {
    std::string text;
    std::optional<std::string> shape;
  };
  // The first text fits both `ci_probe` and `pr_state`, and the earlier rule wins. The heredoc
  // alone and the plain write each meet one half of an `all` rule and get no shape; adding the
  // mail command or the `replace` call completes them. The import must begin its line, apart from
  // indentation, so the one after `x = 1;` does not count.
  const Case cases[] = {
      {"gh pr checks 4\ngh pr view 4\n", "ci_probe"},
      {"GH PR CHECKS 4\n", "ci_probe"},
      {"gh pr view 4\n", "pr_state"},
      {"cat <<'EOF'\nhello\nEOF\n", std::nullopt},
      {"cat <<'EOF' | jiv agents mail send lead --stdin\nhello\nEOF\n", "longtext_arg"},
      {"open('out.txt', 'w').write(data)\n", std::nullopt},
      {"open('out.txt', 'w').write(data.replace('a', 'b'))\n", "file_patch"},
      {"from jiv.graph import nodes\n", "jiv_internal"},
      {"    import jiv\n", "jiv_internal"},
      {"x = 1; from jiv.graph import nodes\n", std::nullopt},
      {"echo nothing to see\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.shape) << c.text;
}

TEST(ScratchRules, MonitorNeedsASleepAfterTheFirstLoop) {
  struct Case {
    const char* text;
    bool monitor;
  };
  // A sleep counts only after the first loop opening, whatever its letter case. Two loops after an
  // early sleep do not help, and `asleepy` fails on the word boundary.
  const Case cases[] = {
      {"while true; do\n  check\n  sleep 5\ndone\n", true},
      {"x=1 while : ; do sleep 1; done", true},
      {"for i in $(seq 1 9); do curl x; sleep 2; done", true},
      {"sleep 5\nwhile true; do check; done\n", false},
      {"sleep 5\nwhile true; do check; done\nwhile true; do x; done\n", false},
      {"until [ -f done ]; do\n  SLEEP 3\ndone\n", true},
      {"sleep 5\n", false},
      {"while true; do asleepy; done", false},
  };
  for (const auto& c : cases) EXPECT_EQ(attributes(c.text).monitor, c.monitor) << c.text;
}

// Splits the time since the epoch into whole seconds and the nanoseconds left over, as the system
// call wants them. Access and modification time get the same value, and full precision matters for
// the exact boundary case.
void set_mtime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Renders each hit as job, colon and path relative to the job, with ` top` for files directly in
// `tmp`, so that one string comparison covers three fields.
std::vector<std::string> walked(const fs::path& jobs, std::int64_t days, WallTime now) {
  std::vector<std::string> out;
  for (const auto& c : walk_jobs(jobs, days, now))
    out.push_back(c.job + ":" + fs::relative(c.path, jobs / c.job).string() + (c.top_level ? " top" : ""));
  return out;
}

TEST(ScratchWalk, WindowBoundary) {
  const fs::path jobs = tree() / "jobs";
  // One fixed instant serves both the file times and the walk. With the clock read a second time,
  // `exact.sh` would already be slightly too old.
  const WallTime now = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    WallTime modified;
  };
  const Case files[] = {
      {"exact.sh", now - 28 * 24h},
      {"older.sh", now - 28 * 24h - 1s},
      {"future.py", now + 1h},
      {"now.py", now},
  };
  for (const auto& f : files) {
    write_file(jobs / "j" / "tmp" / f.name, "x\n");
    set_mtime(jobs / "j" / "tmp" / f.name, f.modified);
  }
  auto in28 = walked(jobs, 28, now);
  std::sort(in28.begin(), in28.end());
  EXPECT_EQ(in28, (std::vector<std::string>{"j:tmp/exact.sh top", "j:tmp/future.py top", "j:tmp/now.py top"}));
  // A negative window is treated as 0 days, which still admits a file of age zero and one dated in
  // the future.
  auto none = walked(jobs, -5, now);
  std::sort(none.begin(), none.end());
  EXPECT_EQ(none, (std::vector<std::string>{"j:tmp/future.py top", "j:tmp/now.py top"}));
}

TEST(ScratchWalk, ExtensionsPackagesAndSkippedTrees) {
  const fs::path jobs = tree() / "jobs";
  // Only `a.sh`, `b.py`, `deep/f.sh` and `deep/more/i.py` qualify. The others fail on upper case,
  // another or no extension, or a skipped directory name, which also works below the first level.
  for (const char* f : {"a.sh", "b.py", "c.PY", "d.bash", "e", ".sh", "deep/f.sh", "node_modules/g.sh",
                        "deep/vendor/h.py", "deep/more/i.py"})
    write_file(jobs / "one" / "tmp" / f, "x\n");
  write_file(jobs / "two" / "tmp" / "k.sh", "x\n");
  // The mark lies in `tmp` itself, so job `two` contributes nothing, not even `k.sh`.
  fs::create_directories(jobs / "two" / "tmp" / ".git");
  // Here the mark lies one level down: `pkg` drops out with `m.py`, while `n.py` beside it stays.
  write_file(jobs / "three" / "tmp" / "pkg" / "__init__.py", "");
  write_file(jobs / "three" / "tmp" / "pkg" / "m.py", "");
  write_file(jobs / "three" / "tmp" / "n.py", "");
  // A plain file among the job directories is no job and must not disturb the walk.
  write_file(jobs / "not-a-job.sh", "x\n");
  auto got = walked(jobs, 28, std::chrono::system_clock::now());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one:tmp/a.sh top", "one:tmp/b.py top", "one:tmp/deep/f.sh",
                                           "one:tmp/deep/more/i.py", "three:tmp/n.py top"}));
  EXPECT_TRUE(walk_jobs(tree() / "no-such-jobs", 28, std::chrono::system_clock::now()).empty());
}

TEST(ScratchWalk, ALinkBackToAnAncestorEnds) {
  const fs::path jobs = tree() / "jobs";
  write_file(jobs / "j" / "tmp" / "a.sh", "x\n");
  write_file(jobs / "j" / "tmp" / "sub" / "b.sh", "x\n");
  // A relative target is resolved from the directory holding the link, so both links lead to the
  // job directory `j`. From there the walk meets `tmp` again and stops, because that directory was
  // entered at the start.
  fs::create_directory_symlink("..", jobs / "j" / "tmp" / "loop");
  fs::create_directory_symlink("../..", jobs / "j" / "tmp" / "sub" / "up");
  auto got = walked(jobs, 28, std::chrono::system_clock::now());
  std::sort(got.begin(), got.end());
  // The links lead to directories already entered (or to the job, above tmp, whose
  // only script-bearing directory is tmp itself): each script is found once.
  EXPECT_EQ(got, (std::vector<std::string>{"j:tmp/a.sh top", "j:tmp/sub/b.sh"}));
}

TEST(ScratchConfig, TableAt) {
  write_file(tree() / "good.toml", "[evals]\nscratch_threshold = 5\n");
  // The table header is never closed, so the parser rejects the file.
  write_file(tree() / "bad.toml", "[evals\n");
  auto good = load_evals_config::table_at(tree() / "good.toml");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["evals"]["scratch_threshold"].value<std::int64_t>(), 5);
  EXPECT_FALSE(load_evals_config::table_at(tree() / "bad.toml"));
  EXPECT_FALSE(load_evals_config::table_at(tree() / "missing.toml"));
}

}  // namespace
}  // namespace jiv::scratch
