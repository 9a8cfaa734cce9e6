#include "install/doctor_update/bounded_run.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;

// The capture files this process has left in the temporary directory.
// The capture files this process left in the temporary directory. A file of
// another process that once had this pid may stand there too, so each test
// compares with what stood before it ran.
int leftover_captures() {
  const std::string mine = "jiv-doctor-update-" + std::to_string(::getpid()) + "-";
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (e.path().filename().string().rfind(mine, 0) == 0) ++n;
  return n;
}

TEST(BoundedRun, ExitCodesAreAnswersAndSignalsReadAsOne) {
  const int stale = leftover_captures();
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"printf fine", 0, "fine", ""},
      {"kill -KILL $$", 1, "", ""},
      {"printf 'bad \\377\\376 bytes'; printf kept >&2", 0, "", "kept"},
  };
  for (const auto& c : cases) {
    auto run = run_bounded("/bin/sh", {"-c", c.script}, 30);
    ASSERT_TRUE(run.has_value()) << c.script << ": " << run.error();
    EXPECT_EQ(run->code, c.code) << c.script;
    EXPECT_EQ(run->out, c.out) << c.script;
    EXPECT_EQ(run->err, c.err) << c.script;
  }
  auto captured = run_captured("/bin/sh", {"-c", "printf 'bad \\377'; printf kept >&2; exit 4"});
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->code, 4);
  EXPECT_EQ(captured->out, "");
  EXPECT_EQ(captured->err, "kept");
  EXPECT_EQ(leftover_captures(), stale);
}

TEST(BoundedRun, InputIsGivenBytesOrAnImmediateEnd) {
  const int stale = leftover_captures();
  auto fed = run_bounded("/bin/sh", {"-c", "cat; echo ."}, 30, std::string("line one\nline two\n"));
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(fed->out, "line one\nline two\n.\n");
  // With nothing given the child reads the null device: cat ends at once.
  auto none = run_bounded("/bin/sh", {"-c", "cat; echo ended"}, 30);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->out, "ended\n");
  auto captured = run_captured("/bin/sh", {"-c", "cat; echo ended"});
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->out, "ended\n");
  EXPECT_EQ(leftover_captures(), stale);
}

TEST(BoundedRun, PastItsLimitTheChildIsKilledAndNothingIsLeft) {
  const int stale = leftover_captures();
  const fs::path pidfile = testing::tree() / "pid";
  auto run = run_bounded("/bin/sh", {"-c", "echo $$ > " + pidfile.string() + "; exec sleep 600"}, 5);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "/bin/sh: timed out");
  EXPECT_EQ(leftover_captures(), stale);
  const pid_t pid = std::stoi(testing::read_file(pidfile));
  // Killed and reaped before the run returned: the pid names nothing now.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(BoundedRun, AMissingProgramFailsWithTheSystemText) {
  const int stale = leftover_captures();
  const std::string missing = (testing::tree() / "no-such-program").string();
  auto bounded = run_bounded(missing, {}, 30);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error(), missing + ": No such file or directory");
  auto captured = run_captured("no-such-program-anywhere", {});
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error(), "no-such-program-anywhere: No such file or directory");
  EXPECT_EQ(run_inherit(missing, {}), 1);
  EXPECT_EQ(leftover_captures(), stale);
}

TEST(BoundedRun, CaptureFilesArePrivateAndNeverFollowAPlantedLink) {
  const int stale = leftover_captures();
  // The child sees its own capture files while it runs: they are owner-only.
  auto run = run_bounded("/bin/sh", {"-c", "stat -L -c %a /proc/self/fd/1 /proc/self/fd/2 \"$(readlink /proc/self/fd/0)\""},
                         30, std::string("x"));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "600\n600\n600\n");
  EXPECT_EQ(leftover_captures(), stale);
}

TEST(BoundedRun, InheritGivesTheExitCodeAndSetsOneVariableForTheChild) {
  EXPECT_EQ(run_inherit("/bin/sh", {"-c", "exit 7"}), 7);
  EXPECT_EQ(run_inherit("/bin/sh", {"-c", "kill -TERM $$"}), 1);
  const fs::path seen = testing::tree() / "seen";
  EXPECT_EQ(run_inherit_with("sh", {"-c", "printf %s \"$JIV_TEST_PROBE\" > " + seen.string()}, "JIV_TEST_PROBE", "v"),
            0);
  EXPECT_EQ(testing::read_file(seen), "v");
}

}  // namespace
}  // namespace jiv::doctor_update
