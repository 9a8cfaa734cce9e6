#pragma once
// The GitHub model of the gh stand-in, seeded for the hold tests: a repository
// acme/tools with a clone whose origin points at it, `gh` first on PATH.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::merge_hold::testing {

struct GhModel {
  GhModel();
  /// Runs `fake-github` with `words`; fails the running test when it fails.
  void seed(const std::vector<std::string>& words) const;
  /// Pushes branch `b` with one commit and opens a PR of it; its number.
  long open_pr(const std::string& b) const;
  /// The pull object the model answers for PR `n`.
  std::string pull(long n) const;

  std::filesystem::path fake, clone;
  std::map<std::string, std::optional<std::string>> vars;
  std::optional<jiv::testing::EnvScope> env;
};

}  // namespace jiv::merge_hold::testing
