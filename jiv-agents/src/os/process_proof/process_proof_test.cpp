#include "os/process_proof/process_proof.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
