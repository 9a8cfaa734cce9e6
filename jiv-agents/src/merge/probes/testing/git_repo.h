#pragma once
// Real repositories for the probes' tests: a bare origin and a clone of it,
// git run with a fixed identity and no global configuration.

#include <filesystem>
#include <string>
#include <vector>

namespace jiv::gate_probes::testing {

/// Runs git in `dir`; fails the running test when it fails. Its trimmed stdout.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// A bare origin at {tree}/origin.git and a clone at {tree}/work with one commit
/// on main pushed (and "feature" at the same commit).
struct Repo {
  std::filesystem::path origin, work;
  /// Commits `file` with `content` on the clone's current branch; the new head.
  std::string commit(const std::string& file, const std::string& content) const;
  std::string head() const;
};
Repo cloned_repo();

}  // namespace jiv::gate_probes::testing
