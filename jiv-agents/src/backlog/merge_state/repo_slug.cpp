#include "backlog/merge_state/repo_slug.h"

#include "backlog/pr_url/pr_url.h"

namespace jiv::backlog::merge_state {

bool is_safe_slug(std::string_view slug) {
  if (!pr_link::is_repo_slug(slug)) return false;
  const auto slash = slug.find('/');
  const std::string_view owner = slug.substr(0, slash);
  const std::string_view repo = slug.substr(slash + 1);
  // The slug check trims; a slug that reaches a path must need no trimming.
  if (owner.empty() || repo.empty() || owner.front() == ' ' || repo.back() == ' ') return false;
  for (std::string_view part : {owner, repo})
    if (part == "." || part == "..") return false;
  return true;
}

}  // namespace jiv::backlog::merge_state
