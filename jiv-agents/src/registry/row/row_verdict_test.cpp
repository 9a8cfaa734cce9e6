#include "registry/row/row_verdict.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "registry/row/registry_entry.h"

namespace rv = jiv::row_verdict;

TEST(RowVerdict, PidsOutsideTheProcessRangeAreNeverLive) {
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

TEST(RowVerdict, VendorWordSettlesOnlyAnOpenVerdict) {
  const rv::Verdict unknown{rv::Kind::Unknown, "no evidence"};
  const rv::Verdict live{rv::Kind::Live, "inside_leg"};
  const rv::Verdict dead{rv::Kind::Dead, "registry status Exited"};
  struct Case {
    rv::Verdict in;
    std::optional<std::string> word;
    rv::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {unknown, std::nullopt, rv::Kind::Unknown, "no evidence"},
      {unknown, "   ", rv::Kind::Unknown, "no evidence"},
      {unknown, "running", rv::Kind::Live, "vendor"},
      {unknown, "  running\t", rv::Kind::Live, "vendor"},
      {unknown, "needs input", rv::Kind::Live, "vendor"},
      {unknown, "stopped", rv::Kind::Dead, "vendor word 'stopped'"},
      {unknown, "Running", rv::Kind::Unknown, "no evidence; vendor word 'Running' is undecided"},
      {unknown, "paused", rv::Kind::Unknown, "no evidence; vendor word 'paused' is undecided"},
      {live, "done", rv::Kind::Live, "inside_leg"},
      {dead, "running", rv::Kind::Dead, "registry status Exited"},
  };
  for (const auto& c : cases) {
    auto out = rv::reconcile(c.in, c.word);
    EXPECT_EQ(out.kind, c.kind) << c.word.value_or("<none>");
    EXPECT_EQ(out.text, c.text) << c.word.value_or("<none>");
  }
}
