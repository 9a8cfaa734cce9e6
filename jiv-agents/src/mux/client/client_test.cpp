#include "mux/client/client.h"

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/client/attach.h"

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

// A child that asks for the restart with `jiv` standing at `jiv_bin`: its exit
// status and what it wrote on standard error (after a failed reattach, the
// returned reason on a line of its own).
std::pair<int, std::string> restart_in_child(const std::string& jiv_bin) {
  const auto err = tree() / "restart-err.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(err.c_str(), "w", stderr);
    ::setenv("JIV_BIN", jiv_bin.c_str(), 1);
    auto r = restart_and_reattach("work");
    std::fprintf(stderr, "returned: %s\n", r ? "a code" : r.error().c_str());
    std::fflush(stderr);
    ::_exit(9);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, jiv::testing::read_file(err)};
}

TEST(MuxClientRestart, TheRestartVerbRunsThenTheProcessBecomesAClientOfTheSameSession) {
  const auto log = tree() / "jiv-calls.txt";
  const auto jiv = tree() / "jiv";
  jiv::testing::write_file(jiv, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                    "'\n[ \"$1\" = --server ] && exit 0\nexit 3\n");
  ::chmod(jiv.c_str(), 0755);
  const auto [code, err] = restart_in_child(jiv.string());
  // The stand-in's reattach ended the child: nothing after the exec ran.
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(jiv::testing::read_file(log), "agents restart --mux\n--server work\n");
}

TEST(MuxClientRestart, AMissingJivSaysTheRestartFailedAndThenThatTheReattachDid) {
  const auto [code, err] = restart_in_child((tree() / "no-such-jiv").string());
  EXPECT_EQ(code, 9);
  EXPECT_EQ(err,
            "jiv: restart spawn failed: No such file or directory\n"
            "returned: restart finished; reattach failed: No such file or directory\n");
}

}  // namespace
}  // namespace jiv::mux_client
