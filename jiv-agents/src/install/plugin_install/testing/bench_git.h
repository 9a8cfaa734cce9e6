#pragma once
// git in a benchmark's scratch checkout, with a fixed identity and no signing.
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"

namespace jiv::plugin_install::testing {

/// Runs git in `dir`; its exit status.
inline int bench_git(const std::filesystem::path& dir, std::vector<std::string> words) {
  std::vector<std::string> argv = {"git", "-c", "user.email=b@example.invalid", "-c", "user.name=b", "-c",
                                   "commit.gpgsign=false", "-C", dir.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return jiv::bench::run_child(argv);
}

}  // namespace jiv::plugin_install::testing
