#include "merge/gates/repo_slug.h"

#include "backlog/pr_url/pr_url.h"

namespace jiv::merge_gates {

std::optional<std::string> repo_slug_from_origin(std::string_view remote) {
  auto slug = backlog::pr_link::slug_from_remote(remote);
  // The slug goes into API paths: only an owner/name pair of plain characters.
  if (!slug || !backlog::pr_link::is_repo_slug(*slug)) return std::nullopt;
  return slug;
}

}  // namespace jiv::merge_gates
