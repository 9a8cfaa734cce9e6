#pragma once
// The source pin tests' checkouts are made by shell lines of git commands, run
// with a fixed author so that commits can be made on any machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testkit/test_env.h"

namespace jiv::source_pin::testing {

/// Runs `script` with /bin/sh in `cwd`; the test fails when it does not exit 0.
inline void shell(const std::filesystem::path& cwd, const std::string& script) {
  jiv::testing::RunOptions o;
  o.cwd = cwd;
  o.timeout_ms = 60000;
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"}, {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@x"}};
  auto r = jiv::testing::run({"/bin/sh", "-c", script}, o);
  ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.err;
}

}  // namespace jiv::source_pin::testing
