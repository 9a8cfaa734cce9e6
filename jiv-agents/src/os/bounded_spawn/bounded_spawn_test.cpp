/*
 * Starts real shell children through the three spawn functions and checks what a caller then sees:
 * start errors, captured output, the process group, and how a wait or a kill ends. The tests that
 * read while a child still runs poll with try_wait, because that call is what moves bytes from the
 * pipes into out() and err(). Child's destructor does not wait, so the tests that leave something
 * running finish with a group kill or a direct SIGKILL.
 */
#include "os/bounded_spawn/bounded_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::bounded_spawn {
namespace {

namespace fs = std::filesystem;

// Gone, or a zombie waiting for a parent other than this test.
bool gone(pid_t pid) {
  // The first line of a stat file reads like "1234 (sh) Z 1": the state letter stands two
  // characters after the last ')', here at index 10. The search runs from the right because a
  // command name may itself contain a parenthesis.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(SpawnBounded, StartFailuresAndRetries) {
  const fs::path plain = jiv::testing::tree() / "not-executable";
  jiv::testing::write_file(plain, "#!/bin/sh\n");
  // Without an execute bit the exec fails with EACCES even for root, so the case gives the same
  // result under either account.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    int error;
    int pauses;
  };
  const Case cases[] = {
      {"/no/such/program", ENOENT, 0},   // missing: one attempt, no sleep
      {"no-such-program-on-path", ENOENT, 0},
      {plain.string(), EACCES, 2},       // three attempts, two pauses between
  };
  for (const auto& c : cases) {
    int pauses = 0;
    // The callback counts and does not sleep, so the retry case runs without delay.
    auto child = spawn_bounded(c.program, {}, jiv::testing::tree(), [&] { ++pauses; });
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().os_error, c.error) << c.program;
    EXPECT_EQ(pauses, c.pauses) << c.program;
  }
}

TEST(SpawnBounded, RunsInItsOwnGroupWithNullInput) {
  const fs::path dir = jiv::testing::tree() / "work";
  fs::create_directories(dir);
  // Field 5 of the shell's own stat line is its process group. It equals the child's pid only when
  // the child leads its group.
  auto child = spawn_bounded("/bin/sh", {"-c", "cat; pwd; cut -d' ' -f5 /proc/$$/stat; echo e >&2"}, dir);
  ASSERT_TRUE(child) << child.error().message();
  int st = child->wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // cat ends at once: standard input is the null device.
  EXPECT_EQ(child->out(), dir.string() + "\n" + std::to_string(child->pid()) + "\n");
  EXPECT_EQ(child->err(), "e\n");
}

TEST(SpawnReader, StreamsStandardOutputAlone) {
  auto missing = spawn_reader("/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  // Standard error goes nowhere; standard output is handed over piece by piece.
  auto child = spawn_reader("/bin/sh", {"-c", "cat; echo one; echo lost >&2; sleep 300"});
  ASSERT_TRUE(child) << child.error().message();
  // Output may arrive late or in pieces, so the loop goes on until a whole line is in. try_wait
  // does the reading; wait_event only sleeps until there is something to read.
  while (child->out().find('\n') == std::string::npos) {
    ASSERT_FALSE(child->try_wait()) << "the child ended early";
    child->wait_event(1000);
  }
  EXPECT_EQ(child->take_out(), "one\n");
  EXPECT_EQ(child->out(), "");
  kill_process_group(*child);
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(child->err(), "");
}

TEST(SpawnFed, TheRequestArrivesOnStandardInput) {
  const fs::path got = jiv::testing::tree() / "fed.txt";
  auto fed = spawn_fed("/bin/sh", {"-c", "cat > '" + got.string() + "'; echo out"});
  ASSERT_TRUE(fed) << fed.error().message();
  ASSERT_EQ(::write(fed->stdin_fd, "request", 7), 7);
  ::close(fed->stdin_fd);
  // The write end has to be closed before this wait: cat reads to the end of its input and would
  // otherwise never exit.
  const int st = fed->child.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(jiv::testing::read_file(got), "request");
  EXPECT_EQ(fed->child.out(), "") << "standard output is the null device";
  EXPECT_FALSE(spawn_fed("/no/such/program", {}));
}

TEST(KillProcessGroup, EndsTheChildAndItsGrandchild) {
  // The shell prints its background job's pid, then stays in the foreground with wait, so leader
  // and grandchild are both alive when the group is killed.
  auto child = spawn_bounded("/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, jiv::testing::tree());
  ASSERT_TRUE(child) << child.error().message();
  while (child->out().find('\n') == std::string::npos) ASSERT_FALSE(child->try_wait()) << "the child ended early";
  const pid_t grandchild = std::stoi(child->out());
  const pid_t pid = child->pid();
  kill_process_group(*child);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(gone(pid));
  // The grandchild is reparented and reaped by init; wait for that to be seen.
  for (int i = 0; i < 2000 && !gone(grandchild); ++i) ::usleep(1000);
  EXPECT_TRUE(gone(grandchild));
}

TEST(KillProcessGroup, AReapedChildIsNotSignalled) {
  // The leader exits and is reaped while a grandchild still sits in its group. Once
  // reaped, the group id is no longer this child's to signal, so the grandchild lives.
  auto child = spawn_bounded("/bin/sh", {"-c", "sleep 300 >/dev/null 2>&1 & echo $!; exit 3"}, jiv::testing::tree());
  ASSERT_TRUE(child) << child.error().message();
  // The grandchild's output is redirected in the script for this call's sake: wait reads both
  // pipes to their end, and a sleeper still holding them would block it for 300 seconds.
  int st = child->wait();
  ASSERT_TRUE(child->reaped());
  const pid_t grandchild = std::stoi(child->out());
  kill_process_group(*child);
  // A reaped child keeps answering with the status stored when it was reaped.
  EXPECT_EQ(child->try_wait(), st);
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_FALSE(gone(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(WaitUntil, EndsAtTheExitTheCapOrTheDeadline) {
  using Clock = std::chrono::steady_clock;
  // deadline_in is counted from the moment just before the wait, so a negative value is a deadline
  // already past.
  struct Case {
    const char* script;
    std::size_t cap;
    Clock::duration deadline_in;
    WaitEnd want;
  };
  // The hour-long deadlines cannot come first in practice, so those rows must end by exit or by
  // the cap: 5000 bytes against a cap of 1000, once on each pipe.
  const Case cases[] = {
      {"echo done; exit 4", 1000, std::chrono::hours(1), WaitEnd::exited},
      {"head -c 5000 /dev/zero; sleep 300", 1000, std::chrono::hours(1), WaitEnd::over_cap},
      {"head -c 5000 /dev/zero >&2; sleep 300", 1000, std::chrono::hours(1), WaitEnd::over_cap},
      // A deadline already passed ends the wait at the first look.
      {"sleep 300", 1000, -std::chrono::seconds(1), WaitEnd::deadline},
  };
  for (const auto& c : cases) {
    auto child = spawn_bounded("/bin/sh", {"-c", c.script}, jiv::testing::tree());
    ASSERT_TRUE(child) << child.error().message();
    child->set_output_cap(c.cap);
    EXPECT_EQ(wait_until(*child, Clock::now() + c.deadline_in), c.want) << c.script;
    if (c.want == WaitEnd::exited) {
      EXPECT_EQ(WEXITSTATUS(*child->try_wait()), 4);
      EXPECT_EQ(child->out(), "done\n");
    } else {
      // wait_until leaves a child that passed its cap or deadline running, so the kill below is
      // needed to end its sleep.
      EXPECT_FALSE(child->reaped()) << c.script;
      kill_process_group(*child);
    }
  }
}

}  // namespace
}  // namespace jiv::bounded_spawn
