#pragma once
// Real git checkouts for the stage tests, made under the test's own tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::plugin_install::testing {

/// Runs git in `dir` with a fixed identity; the test fails when git does.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> words) {
  std::vector<std::string> argv = {"/usr/bin/env", "git", "-c", "user.email=t@example.invalid", "-c", "user.name=t",
                                   "-c", "commit.gpgsign=false", "-C", dir.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = jiv::testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

/// A repository at `dir` with `files` (relative path, content) added and committed.
inline void make_checkout(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q"});
  for (const auto& [rel, body] : files) jiv::testing::write_file(dir / rel, body);
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "init", "--allow-empty"});
}

}  // namespace jiv::plugin_install::testing
