/*
 * Runs short shell scripts through run_side_command and checks which of the three outcomes comes
 * back, with what contents. The fixture points TMPDIR into the test tree and plants environment
 * variables before each test, and its helper turns a script, extra arguments, variables and a
 * limit into one call. The tests then cover arguments, environment, input, signals, failed starts,
 * the time limit and the output cap.
 */
#include "mux/admission/side_command.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::process_admission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvScope;

struct SideCommand : ::testing::Test {
  fs::path tmp = testing::tree() / "tmp-side";
  std::optional<EnvScope> env;
  void SetUp() override {
    fs::create_directories(tmp);
    // SIDE_KEPT and SIDE_SET are planted in this process so that a test can tell an inherited
    // value from a replaced one.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"TMPDIR", tmp.string()}, {"JIV_E2E", std::nullopt}, {"SIDE_KEPT", "inherited"}, {"SIDE_SET", "before"}});
  }
  static SideOutcome sh(const std::string& script, std::vector<std::string> extra = {},
                        std::vector<std::pair<std::string, std::string>> vars = {}, std::chrono::milliseconds limit = 60s) {
    // With -c, the word after the script becomes $0, so this "sh" makes the extra arguments start
    // at $1 and appear in "$@".
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_side_command("sh", args, vars, limit);
  }
};

TEST_F(SideCommand, ExitedCarriesStatusAndBothStreamsWithArgumentsUnsplit) {
  const auto got = sh("printf '%s|' \"$@\"; printf oops >&2; exit 3", {"two words", "'quoted\"", "--dash"});
  const auto* e = std::get_if<SideExited>(&got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->out, "two words|'quoted\"|--dash|");
  EXPECT_EQ(e->err, "oops");
  EXPECT_FALSE(e->success());
  EXPECT_EQ(e->exit_code(), 3);
}

TEST_F(SideCommand, PairsAreSetOverTheInheritedEnvironment) {
  const auto got = sh("printf '%s %s %s' \"$SIDE_KEPT\" \"$SIDE_SET\" \"$SIDE_NEW\"", {},
                      {{"SIDE_SET", "after"}, {"SIDE_NEW", "fresh"}});
  const auto* e = std::get_if<SideExited>(&got);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->success());
  EXPECT_EQ(e->out, "inherited after fresh");
}

TEST_F(SideCommand, InputIsTheNullDevice) {
  // A child that reads its input ends at once on end of file.
  const auto got = sh("cat; echo read-done");
  const auto* e = std::get_if<SideExited>(&got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->out, "read-done\n");
}

TEST_F(SideCommand, AChildEndedByASignalHasExitCodeMinusOne) {
  // $$ is the shell's own pid, so the direct child itself dies by the signal and the wait status
  // holds no exit code.
  const auto got = sh("kill -9 $$");
  const auto* e = std::get_if<SideExited>(&got);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->success());
  EXPECT_EQ(e->exit_code(), -1);
}

TEST_F(SideCommand, AProgramThatCannotStartIsASpawnFailure) {
  const auto got = run_side_command((tmp / "no-such-program").string(), {}, {}, 60s);
  const auto* f = std::get_if<SideSpawnFailed>(&got);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->error.empty());
}

TEST_F(SideCommand, PastTheLimitTheChildIsKilled) {
  const fs::path pidfile = tmp / "pid";
  // exec keeps the shell's pid, so the pid written to the file is that of the sleep which the
  // limit must end.
  const auto got = sh("echo $$ > \"$1\"; exec sleep 60", {pidfile.string()}, {}, 2s);
  EXPECT_TRUE(std::holds_alternative<SideTimedOut>(got));
  pid_t pid = 0;
  // A missing or still empty file leaves pid at 0, and the loop tries again for about 30 s.
  for (int i = 0; i < 3000 && pid == 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> pid)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    // Signal 0 only probes. A killed child that has not been reaped still answers, so ESRCH means
    // it was reaped too.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(SideCommand, OutputIsKeptToTheCapAndTheChildStillEnds) {
  // 9,000,000 bytes exceed the cap of 8,388,608. The shell reaches echo only after head ends, so
  // "tail" shows that the pipe was still drained past the cap.
  const auto got = sh("head -c 9000000 /dev/zero; echo tail >&2");
  const auto* e = std::get_if<SideExited>(&got);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->success());
  EXPECT_EQ(e->out.size(), kSideKeepBytes);
  EXPECT_EQ(e->err, "tail\n");
}

}  // namespace
}  // namespace jiv::process_admission
