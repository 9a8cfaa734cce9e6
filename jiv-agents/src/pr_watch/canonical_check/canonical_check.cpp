#include "pr_watch/canonical_check/canonical_check.h"

#include <system_error>

#include "home/paths/paths.h"

namespace jiv::canonical_check {

bool is_canonical_checkout(const std::filesystem::path& dir) {
  auto canon = paths::canonical_repo_root(dir);
  if (!canon) return false;
  std::error_code a, b;
  auto tree = std::filesystem::weakly_canonical(paths::worktree_repo_root(dir), a);
  auto root = std::filesystem::weakly_canonical(*canon, b);
  return !a && !b && tree == root;
}

}  // namespace jiv::canonical_check
