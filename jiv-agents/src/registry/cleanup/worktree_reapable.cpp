#include "registry/cleanup/worktree_reapable.h"

#include <sys/stat.h>

#include <ctime>
#include <string_view>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::worktree_reapable {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGitSecs = 30;
// A worktree younger than this may still be in its setup: its branch has not had
// the chance to get a commit of its own.
constexpr int64_t kSetupWindowSecs = 1800;

std::optional<bounded_cmd::Output> git(const fs::path& dir, std::vector<std::string> args) {
  bounded_cmd::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  return bounded_cmd::output_with_timeout(std::move(cmd), kGitSecs);
}

Verdict block(std::string reason, std::string detail) {
  Verdict v;
  v.reason = std::move(reason);
  v.detail = std::move(detail);
  return v;
}

bool unmerged_code(std::string_view xy) {
  return xy == "DD" || xy == "AU" || xy == "UD" || xy == "UA" || xy == "DU" || xy == "AA" || xy == "UU";
}

std::optional<int64_t> git_file_age_secs(const fs::path& path) {
  struct stat st {};
  if (::lstat((path / ".git").c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime);
}

// Fewer than two reflog entries on the current branch, or nothing to tell by.
bool branch_unborn(const fs::path& path) {
  auto cur = git(path, {"branch", "--show-current"});
  if (!cur || !cur->success()) return true;
  std::string branch(text::trim(cur->out));
  if (branch.empty()) return true;
  auto log = git(path, {"reflog", "show", "--format=%H", "refs/heads/" + branch, "--"});
  if (!log || !log->success()) return true;
  size_t entries = 0;
  for (std::string_view rest = log->out; !rest.empty();) {
    size_t nl = rest.find('\n');
    if (!text::trim(rest.substr(0, nl)).empty()) ++entries;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return entries < 2;
}

}  // namespace

bool is_linked_worktree(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path / ".git", ec)) && !ec;
}

Verdict reapable_opts(const fs::path& path, bool allow_unborn) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return block("probe-failed", "path is not a directory");
  auto status = git(path, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return block("probe-failed", "git-error: status did not run");
  if (!status->success()) return block("probe-failed", "git status exited non-zero");
  uint32_t deletions = 0;
  for (std::string_view rest = status->out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < 4) continue;
    std::string_view xy = line.substr(0, 2);
    std::string p(line.substr(3));
    if (unmerged_code(xy)) return block("unmerged", p);
    if (xy == "??") return block("untracked", p);
    bool only_deletes = (xy[0] == 'D' || xy[0] == ' ') && (xy[1] == 'D' || xy[1] == ' ');
    if (only_deletes) {
      ++deletions;
      continue;
    }
    return block("modified-tracked", p);
  }
  if (!allow_unborn && branch_unborn(path)) {
    auto age = git_file_age_secs(path);
    if (!age || *age < kSetupWindowSecs)
      return block("unborn", "branch has no commit of its own and the tree is inside the setup window");
  }
  Verdict v;
  v.reason = "clean";
  v.recoverable_deletions = deletions;
  v.reapable = true;
  return v;
}

std::optional<bool> branch_merged(const fs::path& path) {
  auto head = git(path, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  if (!head || !head->success()) return std::nullopt;
  std::string base(text::trim(head->out));
  if (base.empty()) return std::nullopt;
  auto anc = git(path, {"merge-base", "--is-ancestor", "HEAD", base});
  if (!anc) return std::nullopt;
  if (anc->success()) return true;
  if (anc->exit_code() == 1) return false;
  return std::nullopt;
}

std::vector<std::string> resolve_manifest_sessions(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& second) {
  std::vector<std::string> out;
  for (const auto* field : {&first, &second}) {
    if (!*field) continue;
    std::string_view v = **field;
    const auto b = v.find_first_not_of(" \t\r\n\f\v");
    v = b == std::string_view::npos ? std::string_view() : v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

}  // namespace jiv::worktree_reapable
