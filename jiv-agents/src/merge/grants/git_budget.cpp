/*
 * Keeps one deadline per thread and turns it into the whole seconds a git command may still take,
 * and picks kept manifests out of a directory by name. set_git_deadline stores the deadline,
 * git_budget_s reads it and GitDeadlineGuard empties it, so the commands of one request draw on a
 * single shrinking budget. The name functions share no state with this: kept_manifest_files
 * filters through is_kept_manifest_name, which rests on glob_match.
 */
#include "merge/grants/git_budget.h"

#include <system_error>

#include "base/text/text.h"
#include "merge/grants/internal/process_state.h"

namespace jiv::merge_grant {

namespace internal {
thread_local std::optional<std::chrono::steady_clock::time_point> git_deadline;
}

void set_git_deadline(std::optional<std::uint64_t> deadline_ms, std::chrono::steady_clock::time_point now) {
  if (!deadline_ms) {
    internal::git_deadline.reset();
    return;
  }
  // A deadline the clock cannot hold is no deadline at all.
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::time_point::max() - now)
                           .count();
  // Taken for UINT64_MAX, for instance: adding it to now would overflow the clock, so the thread
  // falls back to the plain cap.
  if (left_ms <= 0 || *deadline_ms >= static_cast<std::uint64_t>(left_ms)) {
    internal::git_deadline.reset();
    return;
  }
  internal::git_deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(*deadline_ms));
}

GitDeadlineGuard::~GitDeadlineGuard() { internal::git_deadline.reset(); }

std::uint64_t git_budget_s(std::chrono::steady_clock::time_point now) {
  if (!internal::git_deadline) return kGitBudgetCapSecs;
  // Needed before the cast below: one second past the deadline, -1 as an unsigned number would be
  // huge and min would return 30 instead of 0.
  if (now >= *internal::git_deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*internal::git_deadline - now).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(left), kGitBudgetCapSecs);
}

bool glob_match(std::string_view pattern, std::string_view name) {
  // Iterative with one back-track point: a later "*" supersedes an earlier
  // one, so the match is linear in practice and never recursive.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // With "*.md" on "a.md.b.md" the first ".md" uses up the pattern while name is left over, so
      // the star takes one more byte at a time until the last ".md" fits.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_kept_manifest_name(std::string_view name) {
  return glob_match("target-state.terminal.*.md", name) || glob_match("target-state.md.archived.*.md", name);
}

std::vector<std::filesystem::path> kept_manifest_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // A missing directory sets ec at once and the result is empty; an error while advancing ends the
  // loop with what was found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (text::valid_utf8(name) && is_kept_manifest_name(name)) out.push_back(it->path());
  }
  return out;
}

std::vector<std::string> manifest_path_list(const std::vector<std::filesystem::path>& manifests) {
  std::vector<std::string> out;
  out.reserve(manifests.size());
  for (const auto& m : manifests) out.push_back(text::utf8_lossy(m.string()));
  return out;
}

}  // namespace jiv::merge_grant
