/*
 * Exercises the signalling half of the stop against real forked children, with no roster and no
 * `claude` command. Each test builds targets from live start times, runs the stop, then reads the
 * wait status to learn whether a child exited by itself or which signal ended it.
 */
#include "daemon/stop/claude_stop.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/process_proof/process_proof.h"

namespace jiv::daemon::claude_stop {
namespace {

// A child that ends by itself after `ms`, or never; optionally deaf to SIGTERM.
pid_t child(int ms, bool ignore_term) {
  pid_t pid = fork();
  if (pid == 0) {
    // Has the kernel kill the child if its parent dies, so an aborted run leaves no endless
    // process behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    if (ms >= 0) {
      usleep(static_cast<useconds_t>(ms) * 1000);
      // Skips the exit handlers and buffers inherited from the test runner.
      _exit(0);
    }
    for (;;) pause();
  }
  return pid;
}

Target target_of(pid_t pid) {
  return {static_cast<uint32_t>(pid), process_proof::process_start_time(static_cast<uint32_t>(pid)).value_or(0)};
}

// The raw status is returned because the tests must tell a normal exit from a death by signal.
int reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ClaudeStop, TargetsThatEndByThemselvesAreNeverSignalled) {
  pid_t a = child(100, false);
  // The child ends after 100 ms, well inside the 5 s grace, but is reaped only later. An exited,
  // unreaped process must therefore not be taken for a survivor.
  auto out = end_survivors({target_of(a)});
  EXPECT_FALSE(out.signalled);
  EXPECT_TRUE(out.stubborn.empty());
  int status = reap(a);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(ClaudeStop, SurvivorsAreEndedOnlyWhenStillTheCapturedProcess) {
  pid_t stays = child(-1, false), deaf = child(-1, true), other = child(-1, false);
  // `other` was captured with another start time: its pid now names another process.
  Target reused = target_of(other);
  // Start times are in microseconds, so this moves the record by 30 s.
  reused.start += 30'000'000;
  auto out = end_survivors({target_of(stays), reused, target_of(deaf)});
  EXPECT_TRUE(out.signalled);
  EXPECT_TRUE(out.stubborn.empty());
  int s1 = reap(stays), s2 = reap(deaf);
  // The plain child falls to the first signal; the deaf one shows the step up to SIGKILL.
  EXPECT_TRUE(WIFSIGNALED(s1) && WTERMSIG(s1) == SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(s2) && WTERMSIG(s2) == SIGKILL);
  EXPECT_EQ(kill(other, 0), 0);  // never signalled
  kill(other, SIGKILL);
  reap(other);
}

TEST(ClaudeStop, PidPathNeedsARecordedProvenProcess) {
  EXPECT_FALSE(stop_claude_pid_confirmed(std::nullopt, std::nullopt));
  pid_t p = child(-1, false);
  auto t = target_of(p);
  EXPECT_FALSE(stop_claude_pid_confirmed(t.pid, std::nullopt));
  EXPECT_FALSE(stop_claude_pid_confirmed(t.pid, t.start + 30'000'000));
  EXPECT_EQ(kill(p, 0), 0);
  // The same pid refused twice above is accepted once its true start time is given.
  EXPECT_TRUE(stop_claude_pid_confirmed(t.pid, t.start));
  int status = reap(p);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace jiv::daemon::claude_stop
