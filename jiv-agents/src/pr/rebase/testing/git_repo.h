#pragma once
// Test-only: a checkout with a bare `origin` beside it, for tests of the verbs
// that rebase, merge and push a branch with the real git.

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::pr_rebase::testing {

/// Under the test's tree: `origin.git` (bare) and `work`, a clone on "main"
/// with one commit pushed.
class GitRepo {
 public:
  GitRepo();
  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& origin() const { return origin_; }

  /// git in `dir` (the checkout by default); the test fails on a non-zero exit
  /// unless `may_fail`.
  jiv::testing::ProcResult git(const std::vector<std::string>& args, bool may_fail = false) const;
  jiv::testing::ProcResult git_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  bool may_fail = false) const;
  /// The trimmed output of a git read in the checkout.
  std::string read(const std::vector<std::string>& args) const;

  /// Writes `text` to `path` under the checkout.
  void write(const std::string& path, const std::string& text) const;
  /// Stages everything and commits it.
  void commit(const std::string& message) const;
  /// A commit on origin's "main" made from a second clone, then fetched into nothing:
  /// the checkout learns of it only by fetching.
  void commit_on_origin(const std::string& branch, const std::string& path, const std::string& text,
                        const std::string& message) const;

 private:
  std::filesystem::path origin_, work_;
};

}  // namespace jiv::pr_rebase::testing
