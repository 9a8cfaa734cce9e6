#include "os/process_proof/process_proof.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time_text/time_text.h"

namespace jiv::process_proof {
namespace {

TEST(ProcessProof, PidsBelowTwoAreDeadButNeverOurs) {
  for (uint32_t pid : {0u, 1u}) {
    EXPECT_TRUE(pid_confirmed_dead(pid)) << pid;
    EXPECT_FALSE(pid_is_ours(pid, std::nullopt)) << pid;
    EXPECT_FALSE(pid_recycled(pid, 123)) << pid;
  }
  EXPECT_FALSE(roster_death::pid_is_gone(0));
  EXPECT_FALSE(roster_death::pid_is_gone(1));
  // Ids from 2^31 upward are negative as signed values and fall under every bound.
  EXPECT_TRUE(pid_confirmed_dead(0x80000000u));
  EXPECT_FALSE(pid_is_ours(0x80000000u, std::nullopt));
}

TEST(ProcessProof, OwnProcessIsOursByItsRecordedStartTime) {
  uint32_t me = static_cast<uint32_t>(getpid());
  auto start = process_start_time(me);
  ASSERT_TRUE(start.has_value());
  // The start time is in microseconds since the epoch and lies in the past.
  EXPECT_LE(*start / 1'000'000, time_text::now_epoch_secs());
  EXPECT_GT(*start / 1'000'000, time_text::now_epoch_secs() - 86400 * 365);
  EXPECT_TRUE(pid_is_ours(me, start));
  EXPECT_TRUE(pid_is_ours(me, std::nullopt));
  EXPECT_FALSE(pid_recycled(me, start));
  EXPECT_FALSE(pid_recycled(me, std::nullopt));
  EXPECT_FALSE(pid_confirmed_dead(me));
  // A start time far outside the tolerance belongs to another process.
  uint64_t other = *start - 60'000'000;
  EXPECT_FALSE(pid_is_ours(me, other));
  EXPECT_TRUE(pid_recycled(me, other));
  // Within the tolerance it is the same process.
  EXPECT_TRUE(pid_is_ours(me, *start + kStartTimeToleranceMicros));
}

TEST(ProcessProof, ZombieIsConfirmedDeadAndReapedPidIsGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  uint32_t pid = static_cast<uint32_t>(child);
  // Not reaped yet: signal 0 still succeeds, the state is Z.
  EXPECT_TRUE(pid_gone_within(pid, std::nullopt, std::chrono::milliseconds(2000)));
  EXPECT_EQ(kill(child, 0), 0);
  EXPECT_TRUE(pid_confirmed_dead(pid));
  EXPECT_FALSE(roster_death::pid_is_gone(child));  // the roster test has no zombie check
  int st;
  waitpid(child, &st, 0);
  EXPECT_TRUE(pid_confirmed_dead(pid));
  EXPECT_TRUE(roster_death::pid_is_gone(child));
  EXPECT_FALSE(pid_is_ours(pid, std::nullopt));
}

// A child that renames itself (the name is what makes /proc/<pid>/stat hard to
// split), tells the parent, and sleeps until it is killed.
pid_t sleeping_child_named(const std::string& name) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    char b = 'x';
    (void)!write(fds[1], &b, 1);
    for (;;) pause();
  }
  close(fds[1]);
  char b;
  (void)!read(fds[0], &b, 1);
  close(fds[0]);
  return child;
}

TEST(ProcessProof, StateAndStartTimeReadPastAnyCommandName) {
  const std::string names[] = {"plain", "two words", "a) b)", "a)\nS 1 2", "x\n) Z"};
  auto my_start = process_start_time(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(my_start);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    pid_t child = sleeping_child_named(name);
    ASSERT_GT(child, 0);
    // A failed assertion must not leave the child asleep holding the test's output open.
    struct Reaper {
      pid_t pid;
      void reap() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
      ~Reaper() { reap(); }
    } guard{child};
    uint32_t pid = static_cast<uint32_t>(child);
    // Running or asleep, depending on how far it got towards pause().
    auto state = process_state(pid);
    ASSERT_TRUE(state);
    EXPECT_TRUE(*state == 'R' || *state == 'S') << *state;
    auto start = process_start_time(pid);
    ASSERT_TRUE(start);
    // The child started after this test process, within the clock's tolerance.
    EXPECT_GE(*start + kStartTimeToleranceMicros, *my_start);
    EXPECT_TRUE(pid_is_ours(pid, start));
    kill(child, SIGKILL);
    // Killed but not reaped: the state turns to Z (the wait is only a hang guard).
    EXPECT_TRUE(pid_gone_within(pid, std::nullopt, std::chrono::seconds(60)));
    EXPECT_EQ(process_state(pid), 'Z');
    guard.reap();
    EXPECT_EQ(process_state(pid), std::nullopt);
  }
  // Pids that name no process, or fall outside the signed range, have no state.
  EXPECT_EQ(process_state(0), std::nullopt);
  EXPECT_EQ(process_state(0x80000000u), std::nullopt);
  EXPECT_EQ(process_state(static_cast<uint32_t>(getpid())), 'R');
}

TEST(ProcessProof, GoneWithinZeroLimitChecksOnce) {
  uint32_t me = static_cast<uint32_t>(getpid());
  std::vector<std::chrono::milliseconds> pauses;
  auto count = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  EXPECT_FALSE(pid_gone_within(me, std::nullopt, std::chrono::milliseconds(0), count));
  EXPECT_TRUE(pauses.empty()) << "a zero limit checks once and never pauses";
  EXPECT_TRUE(pid_gone_within(1, std::nullopt, std::chrono::milliseconds(0), count));
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
}  // namespace jiv::process_proof

namespace jiv::process_proof {
namespace {

pid_t paused_child() {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  return pid;
}

TEST(ProcessProof, SignalsOnlyTheRecordedProcessAndNeverItsOwnLineage) {
  pid_t child = paused_child();
  ASSERT_GT(child, 0);
  auto start = process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(start.has_value());
  uint32_t c = static_cast<uint32_t>(child);
  // Another start time is another process: nothing is sent, the child lives on.
  EXPECT_EQ(signal_proven(c, *start + 10'000'000, SIGTERM), SignalOutcome::not_ours);
  EXPECT_EQ(kill(child, 0), 0);
  // This process and its parent are refused even with their own start times.
  uint32_t me = static_cast<uint32_t>(getpid()), parent = static_cast<uint32_t>(getppid());
  EXPECT_EQ(signal_proven(me, *process_start_time(me), 0), SignalOutcome::own_lineage);
  EXPECT_EQ(signal_proven(parent, process_start_time(parent).value_or(0), 0), SignalOutcome::own_lineage);
  EXPECT_TRUE(is_self_or_ancestor(me));
  EXPECT_FALSE(is_self_or_ancestor(c));
  EXPECT_EQ(signal_proven(1, 0, 0), SignalOutcome::not_ours);
  // The recorded start time lets the signal through.
  EXPECT_EQ(signal_proven(c, *start, SIGKILL), SignalOutcome::sent);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: the pid names nothing any more.
  EXPECT_EQ(signal_proven(c, *start, SIGKILL), SignalOutcome::not_ours);
}

// A test program's kill of -1 (every process) or 0 (its own group) ends that
// program alone. SIGCONT keeps the check harmless should the guard be missing.
TEST(TestProgramKills, EveryProcessAndTheOwnGroupAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(::kill(-1, SIGCONT), "test refused kill\\(-1, ");
  EXPECT_DEATH(::kill(0, SIGCONT), "test refused kill\\(0, ");
  EXPECT_EQ(::kill(::getpid(), SIGCONT), 0);
}

}  // namespace
}  // namespace jiv::process_proof
