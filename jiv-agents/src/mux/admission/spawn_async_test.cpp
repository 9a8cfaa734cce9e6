/*
 * Runs real shell children to check capture, recording, time-outs and refused spawns from the
 * outside. The fixture gives each test its TMPDIR, builds the sh commands and watches the process
 * table for a pid to disappear. The checks rest on effects a child leaves behind: ledger lines,
 * exit codes, a marker file and whether its pid still exists.
 */
#include "mux/admission/spawn_async.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/admission/census.h"

namespace jiv::process_admission {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

struct AsyncSpawn : ::testing::Test {
  fs::path tmp = testing::tree() / "tmp-async";
  std::optional<EnvScope> env;
  void SetUp() override {
    fs::create_directories(tmp);
    env.emplace(std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp.string()}, {"JIV_E2E", std::nullopt}});
  }
  fs::path dir() { return admission_state_dir().value(); }
  fs::path ledger() { return dir() / kLedgerName; }
  static AsyncCommand sh(const std::string& script, bool kill_on_drop = false) {
    AsyncCommand c = async_command("sh");
    c.command.args = {"-c", script};
    c.kill_on_drop = kill_on_drop;
    return c;
  }
  // True once the pid is gone from the process table (reaped), within many short looks.
  static bool vanishes(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      // Signal 0 still succeeds on a zombie, so ESRCH shows that the child was collected and not
      // merely killed. The looks are 10 ms apart, about 30 s in all.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(AsyncSpawn, OutputReadsBothStreamsToTheirEndAndRecordsTheChild) {
  // The 300000 bytes exceed a default Linux pipe's capacity, so the script reaches its error text
  // and exit code only if the parent keeps reading.
  auto run = async_output(sh("head -c 300000 /dev/zero; printf err >&2; exit 3"));
  const pid_t pid = run.pid();
  ASSERT_GT(pid, 0);
  // The whole ledger must be this one line, and it is read before the wait, so the record exists
  // as soon as the spawn returns.
  EXPECT_TRUE(std::regex_match(testing::read_file(ledger()), std::regex(std::to_string(pid) + ":\\d+\n")));
  auto got = wait_run(std::move(run));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(WEXITSTATUS(got->status), 3);
  EXPECT_EQ(got->out.size(), 300000u);
  EXPECT_EQ(got->err, "err");

  // A program of this system is started and not recorded; a missing one is the system's error.
  const fs::path jiv_dir = tmp / "bin";
  fs::create_directories(jiv_dir);
  // The link gives a harmless program a name that is_root_program accepts.
  fs::create_symlink("/bin/true", jiv_dir / "jiv-agents");
  // The first child's record is removed so that the ledger's mere existence shows whether the next
  // start wrote one.
  fs::remove(ledger());
  auto root = wait_run(async_status(async_command((jiv_dir / "jiv-agents").string())));
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_EQ(WEXITSTATUS(root->status), 0);
  EXPECT_FALSE(fs::exists(ledger()));
  auto missing = wait_run(async_status(async_command("no-such-program-here")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST_F(AsyncSpawn, ATimeOutDropsTheChildWhichDiesOnlyWhenItsCommandAskedForIt) {
  for (bool kill_on_drop : {false, true}) {
    // With exec, sleep takes over the shell's pid, so the signal and the checks below concern the
    // very process that sleeps.
    auto run = async_status(sh("exec sleep 30", kill_on_drop));
    const pid_t pid = run.pid();
    ASSERT_GT(pid, 0);
    auto got = with_timeout(std::move(run), 0, 200'000'000);
    ASSERT_FALSE(got) << kill_on_drop;
    EXPECT_EQ(got.error().os_error, ETIMEDOUT);
    if (kill_on_drop) {
      EXPECT_TRUE(vanishes(pid));
    } else {
      // Still running; once it ends the reaper collects it, so it leaves no zombie.
      EXPECT_EQ(::kill(pid, 0), 0);
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(vanishes(pid));
    }
  }
}

TEST_F(AsyncSpawn, ADeadlineBeyondTheClockNeverFires) {
  // The cases are the largest request possible, the whole seconds that fill a signed 64-bit
  // nanosecond count, and an ordinary 30 s. The first two must not wrap round into a deadline
  // already past.
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
  } cases[] = {{std::numeric_limits<std::uint64_t>::max(), 999'999'999},
               {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000), 0},
               {30, 0}};
  for (const auto& c : cases) {
    auto got = with_timeout(async_output(sh("printf done; exit 4")), c.seconds, c.nanos);
    ASSERT_TRUE(got) << c.seconds << ": " << got.error().text;
    EXPECT_EQ(WEXITSTATUS(got->status), 4);
    EXPECT_EQ(got->out, "done");
  }
}

TEST_F(AsyncSpawn, AnUnrecordableChildIsKilledAndTheSpawnFails) {
  ::chmod(dir().c_str(), 0755);
  const fs::path marker = tmp / "ran";
  // The script sleeps before it touches the marker, which leaves time for the kill to come first.
  auto refused = async_spawn(sh("sleep 1; touch " + marker.string()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("is not private to this user"), std::string::npos) << refused.error().text;
  // The same refusal must also come out through a pending run, not only from the direct spawn.
  auto status = wait_run(async_status(sh("exit 0")));
  ASSERT_FALSE(status);
  // Waiting 1.5 s passes the moment when a surviving child would have made the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace jiv::process_admission
