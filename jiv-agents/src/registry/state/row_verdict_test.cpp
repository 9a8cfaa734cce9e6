/*
 * Runs the verdict over a table of pids, each on a fresh row with only status and pid set, so that
 * the pid is the evidence under test.
 */
#include "registry/state/row_verdict.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "registry/state/registry_entry.h"

namespace rv = jiv::row_verdict;

TEST(RowVerdict, PidsOutsideTheProcessRangeAreNeverLive) {
  // The child must be reaped before its pid is used: a zombie still answers signal 0, and ESRCH
  // would not come.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct Case {
    std::uint32_t pid;
    rv::Kind kind;
  };
  const Case cases[] = {
      {static_cast<std::uint32_t>(getpid()), rv::Kind::Live},
      {static_cast<std::uint32_t>(dead), rv::Kind::Dead},
      {0, rv::Kind::Unknown},
      {2147483648U, rv::Kind::Unknown},  // would be the process group 2^31 as a signed pid
      {4294967295U, rv::Kind::Unknown},  // would be -1: every process we may signal
  };
  for (const auto& c : cases) {
    jiv::state::RegistryEntry row;
    row.status = jiv::state::AgentStatus::Busy;
    row.pid = c.pid;
    EXPECT_EQ(static_cast<int>(rv::jiv_verdict(row).kind), static_cast<int>(c.kind)) << c.pid;
  }
}
