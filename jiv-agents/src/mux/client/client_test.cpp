#include "mux/client/client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_client {
namespace {

using jiv::testing::tree;

// The child's exit status and what it wrote on standard error.
std::pair<int, std::string> exit_mux_in_child(int code) {
  const auto err = tree() / "err.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(err.c_str(), "w", stderr);
    exit_mux(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, jiv::testing::read_file(err)};
}

TEST(MuxClientExit, ExitMuxPrintsThePendingWarningThenEndsWithTheCode) {
  if (!jiv::testing::alone_in_this_process()) return;
  const auto pinned = tree() / "pinned.toml";
  jiv::testing::write_file(pinned, "[mux]\n");
  jiv::testing::EnvScope env({{"JIV_CONFIG", pinned.string()}});
  const auto [code, err] = exit_mux_in_child(7);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(err.rfind("jiv: $JIV_CONFIG points at " + pinned.string(), 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(MuxClientExit, ExitMuxWithoutAWarningPrintsNothing) {
  if (!jiv::testing::alone_in_this_process()) return;
  const auto [code, err] = exit_mux_in_child(3);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err, "");
}

TEST(MuxClientExit, TheNoticeIsTakenOnceAndALaterOneReplacesAnEarlier) {
  exit_with_notice("first");
  exit_with_notice("second");
  EXPECT_EQ(take_notice(), "second");
  EXPECT_EQ(take_notice(), std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_client
