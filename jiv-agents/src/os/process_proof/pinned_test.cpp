/*
 * Runs PinnedProcess against a real child through its whole life, from a refused and an accepted
 * open to signal, exit and reaping, and checks process_uid on live and absent pids.
 */
#include "os/process_proof/pinned.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/process_proof/process_proof.h"

namespace jiv::process_proof {
namespace {

// The caller must reap the child. Exit code 127 marks a failed exec.
pid_t sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(PinnedProcess, OpensOnlyOnTheRecordedStartTime) {
  pid_t pid = sleeper();
  ASSERT_GT(pid, 0);
  std::optional<uint64_t> start;
  for (int i = 0; i < 200 && !start; ++i) start = process_start_time(static_cast<uint32_t>(pid));
  ASSERT_TRUE(start);
  // Ten tolerances away is clearly another process, though the pid is alive.
  EXPECT_FALSE(PinnedProcess::open(static_cast<uint32_t>(pid), *start + 10 * kStartTimeToleranceMicros));
  auto pinned = PinnedProcess::open(static_cast<uint32_t>(pid), *start);
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(pinned->exited_within(std::chrono::milliseconds(0)));
  EXPECT_TRUE(pinned->signal(SIGTERM));
  // The child stays a zombie until it is waited for; the pidfd still says it exited.
  EXPECT_TRUE(pinned->exited_within(std::chrono::seconds(30)));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Once reaped, the pid no longer leads to the recorded process.
  EXPECT_FALSE(PinnedProcess::open(static_cast<uint32_t>(pid), *start));
}

TEST(ProcessUid, OwnProcessAndMissingPid) {
  EXPECT_EQ(process_uid(static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::getuid()));
  EXPECT_FALSE(process_uid(0));
  // Fits a pid_t but lies far above the pids Linux hands out.
  EXPECT_FALSE(process_uid(0x7ffffff0u));
}

}  // namespace
}  // namespace jiv::process_proof
