#include "backlog/merge_state/repo_slug.h"

#include <cctype>
#include <vector>

#include "base/text/text.h"
#include "graph/writes/edge_guards.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::backlog::merge_state {

namespace {

constexpr std::uint64_t kReadSecs = 10;

bool safe_part(std::string_view p) {
  if (p.empty() || p == "." || p == "..") return false;
  for (unsigned char c : p)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::optional<std::string> run_trimmed(const std::string& program, std::vector<std::string> args,
                                       const std::optional<std::filesystem::path>& cwd) {
  bounded_cmd::Command cmd(program, std::move(args));
  cmd.cwd = cwd;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), kReadSecs);
  if (!out || out->timed_out || !out->success()) return std::nullopt;
  std::string t(text::trim(text::utf8_lossy(out->out)));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool is_safe_slug(std::string_view slug) {
  auto slash = slug.find('/');
  if (slash == std::string_view::npos) return false;
  return safe_part(slug.substr(0, slash)) && safe_part(slug.substr(slash + 1));
}

std::optional<std::string> checkout_repo_slug(const std::optional<std::filesystem::path>& cwd) {
  if (auto remote = run_trimmed("git", {"remote", "get-url", "origin"}, cwd)) {
    std::string url = *remote;
    // The ssh form git@github.com:owner/repo.git names the same repository.
    for (std::string_view scp : {"git@github.com:", "ssh://git@github.com/"})
      if (url.rfind(scp, 0) == 0) url = "https://github.com/" + url.substr(scp.size());
    if (auto slug = node_ref::repo_slug_from_url(url)) return slug;
  }
  return run_trimmed("gh", {"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}, cwd);
}

}  // namespace jiv::backlog::merge_state
