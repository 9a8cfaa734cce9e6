#include "fleet/test_run/cargo_admit.h"

#include <gtest/gtest.h>

namespace jiv::test_run {
namespace {

TEST(CargoAdmitArgs, PairsOfFlagsAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::uint32_t pid = 0;
    std::string worktree;
  };
  const Case cases[] = {
      {{}, "--cargo-pid is required", 0, ""},
      {{"--worktree", "/w"}, "--cargo-pid is required", 0, ""},
      {{"--cargo-pid", "7"}, "--worktree is required", 0, ""},
      {{"--cargo-pid", "+7", "--worktree", "/w"}, "", 7, "/w"},
      {{"--worktree", "/a", "--cargo-pid", "4294967295", "--worktree", "/b"}, "", 4294967295u, "/b"},
      {{"--cargo-pid", "1", "--cargo-pid", "2", "--worktree", ""}, "", 2, ""},
      {{"--cargo-pid", "4294967296"}, "--cargo-pid: not a pid: 4294967296", 0, ""},
      {{"--cargo-pid", "-1"}, "--cargo-pid: not a pid: -1", 0, ""},
      {{"--cargo-pid", "+"}, "--cargo-pid: not a pid: +", 0, ""},
      {{"--cargo-pid", ""}, "--cargo-pid: not a pid: ", 0, ""},
      {{"--cargo-pid", "12a"}, "--cargo-pid: not a pid: 12a", 0, ""},
      {{"--cargo-pid"}, "--cargo-pid needs a value", 0, ""},
      {{"--cargo-pid", "1", "--bogus"}, "--bogus needs a value", 0, ""},
      {{"--bogus", "x", "--cargo-pid", "1"}, "unrecognized argument: --bogus", 0, ""},
      {{"--worktree=/w", "--cargo-pid"}, "unrecognized argument: --worktree=/w", 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_cargo_admit_args(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<CargoAdmitArgs>(r)) << shown << std::get<std::string>(r);
      EXPECT_EQ(std::get<CargoAdmitArgs>(r).cargo_pid, c.pid) << shown;
      EXPECT_EQ(std::get<CargoAdmitArgs>(r).worktree, c.worktree) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << shown;
      EXPECT_EQ(std::get<std::string>(r), c.error) << shown;
    }
  }
}

}  // namespace
}  // namespace jiv::test_run
