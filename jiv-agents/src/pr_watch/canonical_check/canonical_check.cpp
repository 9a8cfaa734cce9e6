#include "pr_watch/canonical_check/canonical_check.h"

#include <fstream>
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

std::optional<std::string> default_branch(const std::filesystem::path& dir) {
  // Every linked worktree shares the main checkout's refs.
  auto canon = paths::canonical_repo_root(dir);
  if (!canon) return std::nullopt;
  std::ifstream in(*canon / ".git" / "refs" / "remotes" / "origin" / "HEAD");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::string_view kPrefix = "ref: refs/remotes/origin/";
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return std::nullopt;
  return line.substr(kPrefix.size());
}

}  // namespace jiv::canonical_check
