#include "merge/gates/repo_slug.h"

#include "backlog/pr_url/pr_url.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::merge_gates {

std::optional<std::string> repo_slug_from_origin(std::string_view remote) {
  auto slug = backlog::pr_link::slug_from_remote(remote);
  // The slug goes into API paths: only an owner/name pair of plain characters.
  if (!slug || !backlog::pr_link::is_repo_slug(*slug)) return std::nullopt;
  return slug;
}

std::optional<std::string> origin_slug(const std::filesystem::path& cwd) {
  bounded_cmd::Command cmd("git", {"remote", "get-url", "origin"});
  cmd.cwd = cwd;
  // A git that hangs reads as no remote: the slug is then unknown, never guessed.
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), 10);
  std::string url;
  if (run && !run->timed_out) url = std::string(text::trim(text::utf8_lossy(run->out), text::Blanks::Unicode));
  return repo_slug_from_origin(url);
}

}  // namespace jiv::merge_gates
