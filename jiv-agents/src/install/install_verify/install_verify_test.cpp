/*
 * Exercises the probe, its judgement and the inode repair, mostly with real shell scripts written
 * to a bin directory under the test tree. The helpers write a script and return its path, which
 * the tests pass to probe_exec, repair_inode or verify_and_repair. Where the decision to repair is
 * the subject, a lambda takes the place of probe_exec to script or count the probes, while the
 * repair itself still works on a real file. Several tests compare inode numbers or list the
 * directory afterwards, to show whether the file was replaced and that no temporary copy stayed
 * behind.
 */
#include "install/install_verify/install_verify.h"

#include <sys/stat.h>

#include <deque>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::install_verify {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Wide enough that scripts which end by themselves do not reach it; the hang test passes its own
// shorter bound.
constexpr milliseconds kBound = seconds(20);

// A program in the test's bin directory: a shell script with mode 0755.
fs::path verify_script(const std::string& name, const std::string& body, unsigned mode = 0755) {
  const fs::path p = testing::tree() / "bin" / name;
  // The chmod that follows is not subject to the umask, so the file ends with exactly `mode`. Two
  // tests pass another mode: 0700 to see it become 0755, and 0644 to get a file that cannot start.
  testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), mode);
  return p;
}

// The quoted 'JSON' delimiter stops the shell from expanding `$`, backquotes or backslashes, so
// the program prints the text as given plus a newline.
fs::path printing(const std::string& name, const std::string& json) {
  return verify_script(name, "cat <<'JSON'\n" + json + "\nJSON");
}

// A missing error becomes a visible text, so a comparison that fails shows that no error was set.
std::string error_of(const VerifyOutcome& o) { return o.error.value_or("<no error>"); }

// Each row is printed by a real program that exits 0, so it passes through probe_exec and
// judge_success. An empty `error` in a row stands for no error.
TEST(InstallVerify, JudgesWhatVersionJsonPrinted) {
  struct Case {
    std::string out;
    std::optional<std::string> rev;
    std::optional<std::string> script;
    std::string error;
  };
  const std::string no_stamp = "carries no rev stamp (built outside a git checkout?)";
  const Case cases[] = {
      {R"({"crates_rev": "abc123", "dirty": false})", "abc123", std::nullopt, ""},
      {R"({"crates_rev": "abc123", "python_script": "/opt/jiv.py"})", "abc123", "/opt/jiv.py", ""},
      {R"({"crates_rev": "abc123", "python_script": ""})", "abc123", std::nullopt, ""},
      {R"({"crates_rev": "abc123", "python_script": 7})", "abc123", std::nullopt, ""},
      {R"({"crates_rev": "abc123", "dirty": "true"})", "abc123", std::nullopt, ""},
      {R"({"crates_rev": "abc123", "dirty": true})", std::nullopt, std::nullopt, "was built from a dirty crates/ tree"},
      {R"({"crates_rev": "unknown"})", std::nullopt, std::nullopt, no_stamp},
      {R"({"crates_rev": ""})", std::nullopt, std::nullopt, no_stamp},
      {R"({"crates_rev": 42})", std::nullopt, std::nullopt, no_stamp},
      {R"({"git_rev": "abc"})", std::nullopt, std::nullopt, no_stamp},
      {"  ", std::nullopt, std::nullopt, "emitted no `version --json` output"},
      {"jiv-agents 1.0", std::nullopt, std::nullopt, "emitted unparseable `version --json` output"},
      {R"(["abc"])", std::nullopt, std::nullopt, "emitted unexpected `version --json` output"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, prog0, prog1 and so on, so no script overwrites an earlier
    // one.
    const auto p = printing("prog" + std::to_string(n++), c.out);
    const auto o = verify_and_repair(p, kBound);
    EXPECT_EQ(o.rev, c.rev) << c.out;
    EXPECT_EQ(o.script, c.script) << c.out;
    EXPECT_EQ(o.error.value_or(""), c.error) << c.out;
    // Output that is refused still came from a program that ran, so NoOutput must not lead to a
    // repair.
    EXPECT_FALSE(o.repaired_after) << c.out;
  }
}

// Builds the variants by hand, which also covers results that are hard to get from a real run,
// such as an exit code of -1.
TEST(InstallVerify, ProbeVariantsTheirLabelsAndTexts) {
  struct Case {
    Probe probe;
    std::string label;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{Probe::Ran{"r", std::nullopt}}, "ran", std::nullopt},
      {{Probe::Signal{9}}, "signal(9)", "killed by signal 9 on `version --json`"},
      {{Probe::Exit{137, false}}, "exit(137)", "exited 137 on `version --json`"},
      {{Probe::Exit{-1, false}}, "exit(-1)", "exited -1 on `version --json`"},
      {{Probe::NoOutput{"why"}}, "no_output", "why"},
      {{Probe::Timeout{seconds(20)}}, "timeout", "hung on `version --json` (>20s)"},
      {{Probe::Timeout{milliseconds(1500)}}, "timeout", "hung on `version --json` (>1s 500ms)"},
      {{Probe::SpawnFailed{"Permission denied"}}, "spawn_failed", "could not be executed (Permission denied)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.probe.describe(), c.label);
    EXPECT_EQ(c.probe.instrument_error(), c.error) << c.label;
    const auto o = outcome_from(c.probe);
    // Comparing the two has_value() results for inequality fails both when rev and error are set
    // together and when neither is.
    EXPECT_NE(o.rev.has_value(), o.error.has_value()) << "exactly one of rev and error: " << c.label;
  }
}

TEST(InstallVerify, RealRunsGiveEachVariant) {
  EXPECT_EQ(probe_exec(testing::tree() / "bin" / "absent", kBound).describe(), "spawn_failed");
  EXPECT_EQ(probe_exec(testing::tree() / "bin" / "absent", kBound).instrument_error(),
            "could not be executed (no file at path)");
  // A directory is not a regular file, so probe_exec refuses it before trying to start anything,
  // just as it does a missing path.
  fs::create_directories(testing::tree() / "bin" / "a-dir");
  EXPECT_EQ(probe_exec(testing::tree() / "bin" / "a-dir", kBound).describe(), "spawn_failed");

  const auto one = verify_script("exit1", "echo oops; exit 1");
  const auto p1 = probe_exec(one, kBound);
  // An ASSERT, because std::get on another variant would throw instead of giving a readable
  // failure.
  ASSERT_TRUE(std::holds_alternative<Probe::Exit>(p1.v));
  EXPECT_EQ(std::get<Probe::Exit>(p1.v).code, 1);
  EXPECT_TRUE(std::get<Probe::Exit>(p1.v).had_output);
  // A lone space and newline were printed, yet had_output is false because blank() ignores white
  // space.
  EXPECT_FALSE(std::get<Probe::Exit>(probe_exec(verify_script("quiet1", "echo ' '; exit 1"), kBound).v).had_output);
  // `$$` is the shell's own process id, so the script ends itself by a real signal rather than by
  // an exit code.
  EXPECT_EQ(probe_exec(verify_script("killed", "kill -9 $$"), kBound).describe(), "signal(9)");
  // Standard input is the null device: a program reading it sees its end at once.
  EXPECT_EQ(verify_and_repair(verify_script("reader", "cat >/dev/null; echo '{\"crates_rev\": \"r1\"}'"), kBound).rev,
            "r1");
}

TEST(InstallVerify, AHangIsEndedAtTheBoundAndNotRepaired) {
  const auto p = verify_script("hang", "sleep 60");
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // One second against a sleep of 60: the run can only end through the bound, and the message
  // shows the bound that was passed in.
  const auto o = verify_and_repair(p, seconds(1));
  EXPECT_EQ(error_of(o), "hung on `version --json` (>1s)");
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a hang is no reason to re-create the file";
}

// Which first results lead to a repair: a scripted probe answers, the
// repair really runs on a file, and the second probe's answer decides.
TEST(InstallVerify, RepairIsTriedOnlyAfterASignalAStartFailureOrA137WithoutOutput) {
  // All cases share this file. Each repair replaces it with a copy of itself, so it is still there
  // for the next case; its own output is not looked at, since the probe is scripted.
  const auto p = printing("scripted", R"({"crates_rev": "x"})");
  struct Case {
    Probe first;
    bool repairs;
  };
  const Case cases[] = {
      {{Probe::Signal{11}}, true},
      {{Probe::Signal{9}}, true},
      {{Probe::SpawnFailed{"e"}}, true},
      {{Probe::Exit{137, false}}, true},
      {{Probe::Exit{137, true}}, false},
      {{Probe::Exit{1, false}}, false},
      {{Probe::Timeout{seconds(20)}}, false},
      {{Probe::NoOutput{"n"}}, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const auto o = verify_and_repair(p, kBound, [&](const fs::path&, milliseconds) {
      // The first call answers with the case's result and a later one with a successful run, so
      // "second" as the revision proves that the outcome came from the second probe.
      return ++calls == 1 ? c.first : Probe{Probe::Ran{"second", std::nullopt}};
    });
    EXPECT_EQ(calls, c.repairs ? 2 : 1) << c.first.describe();
    if (c.repairs) {
      EXPECT_EQ(o.rev, "second");
      EXPECT_EQ(o.repaired_after, c.first.describe());
      EXPECT_FALSE(o.error);
    } else {
      // Without a repair the error is the first probe's own text, with no "(still, after inode
      // repair ...)" added.
      EXPECT_EQ(o.error, c.first.instrument_error());
      EXPECT_FALSE(o.repaired_after);
    }
  }
}

TEST(InstallVerify, ExitCode137RealRuns) {
  int calls = 0;
  // Wraps the real probe only to count its calls. A silent 137 must give two and one with output
  // must give one; the counter is set back to zero between them.
  auto counting = [&](const fs::path& path, milliseconds t) {
    ++calls;
    return probe_exec(path, t);
  };
  const auto silent = verify_script("silent137", "exit 137");
  EXPECT_EQ(error_of(verify_and_repair(silent, kBound, counting)),
            "exited 137 on `version --json` (still, after inode repair for exit(137))");
  EXPECT_EQ(calls, 2);
  calls = 0;
  const auto loud = verify_script("loud137", "echo partial; exit 137");
  EXPECT_EQ(error_of(verify_and_repair(loud, kBound, counting)), "exited 137 on `version --json`");
  EXPECT_EQ(calls, 1);
}

TEST(InstallVerify, KilledTwiceNamesTheSecondProbeAndTheFirstLabel) {
  const auto p = verify_script("killed-twice", "kill -9 $$");
  // The fresh copy holds the same script and kills itself again, so both halves of the message are
  // filled from real runs.
  const auto o = verify_and_repair(p, kBound);
  EXPECT_EQ(error_of(o), "killed by signal 9 on `version --json` (still, after inode repair for signal(9))");
  EXPECT_FALSE(o.rev);
  EXPECT_FALSE(o.repaired_after);
}

// A program that dies while it runs from the inode it was installed as, and
// runs once it is a fresh copy: the repair makes it run.
TEST(InstallVerify, ARepairedCopyRunsAndIsANewInodeWithMode0755) {
  // The marker holds the inode number on which the script kills itself. The script compares it
  // with its own inode, read by `stat -c %i "$0"`, at each start.
  const auto marker = testing::tree() / "bad-inode";
  const auto p = verify_script("jiv-agents",
                               "if [ \"$(stat -c %i \"$0\")\" = \"$(cat '" + marker.string() +
                                   "')\" ]; then kill -9 $$; fi\necho '{\"crates_rev\": \"good\"}'",
                               0700);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // The marker can be written only now, since the inode number is known only once the script
  // exists. The script's text holds just the marker's path, so it need not change.
  testing::write_file(marker, std::to_string(before.st_ino));
  const std::string bytes = testing::read_file(p);

  const auto o = verify_and_repair(p, kBound);
  EXPECT_EQ(o.rev, "good");
  EXPECT_EQ(o.repaired_after, "signal(9)");
  EXPECT_FALSE(o.error);
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  // The numbers must differ: the copy is created while the original still exists, so the two
  // cannot share an inode.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::read_file(p), bytes);
  // The rename uses up the temporary file, so a name with ".inode-repair." here would mean that a
  // copy was left behind.
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".inode-repair."), std::string::npos) << e.path();
}

// A file that lost its execute bits cannot start; the copy is made executable.
TEST(InstallVerify, AFileThatCannotStartRunsAfterRepair) {
  const auto p = verify_script("noexec", "echo '{\"crates_rev\": \"r9\"}'", 0644);
  const auto o = verify_and_repair(p, kBound);
  EXPECT_EQ(o.rev, "r9");
  EXPECT_EQ(o.repaired_after, "spawn_failed");
}

TEST(InstallVerify, RepairInodeFailures) {
  const auto missing = testing::tree() / "bin" / "nothing-here";
  // The directory must exist although the file does not, so that the copy fails for the missing
  // source and the directory can be listed at the end.
  fs::create_directories(missing.parent_path());
  const auto copy = repair_inode(missing);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->rfind("copy for inode repair failed (", 0), 0u) << *copy;
  EXPECT_EQ(repair_inode("jiv-agents"), "jiv-agents has no parent directory");
  // The trailing slash leaves the path with a parent but an empty file name, which reaches the
  // second check in repair_inode.
  EXPECT_EQ(repair_inode(testing::tree() / "bin/"), (testing::tree() / "bin/").string() + " has no file name");
  // A repair that fails is the whole outcome.
  const auto o = verify_and_repair(missing, kBound);
  // A missing file probes as spawn_failed, which is repairable, so the repair is tried and its
  // copy step fails. No second probe follows, and the text joins the first label with the repair's
  // error.
  EXPECT_EQ(error_of(o).rfind("inode repair failed after spawn_failed: copy for inode repair failed (", 0), 0u)
      << error_of(o);
  for (const auto& e : fs::directory_iterator(missing.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".inode-repair."), std::string::npos) << e.path();
}

}  // namespace
}  // namespace jiv::install_verify
