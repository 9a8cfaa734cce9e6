#pragma once
// Runs one `jiv-agents backlog` verb the way an operator does, in the test's
// tree, with the graph tracker backend in force unless a test names another.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::backlog::projections::testing {

inline jiv::testing::ProcResult backlog_run(const std::vector<std::string>& words,
                                            std::map<std::string, std::optional<std::string>> env = {},
                                            std::optional<std::filesystem::path> cwd = std::nullopt) {
  std::vector<std::string> argv = {jiv::testing::bin("jiv-agents").string(), "backlog"};
  argv.insert(argv.end(), words.begin(), words.end());
  jiv::testing::RunOptions o;
  o.env = std::move(env);
  o.env.emplace("JIV_TRACKER_BACKEND", std::nullopt);
  o.cwd = cwd ? *cwd : jiv::testing::tree();
  return jiv::testing::run(argv, o);
}

}  // namespace jiv::backlog::projections::testing
