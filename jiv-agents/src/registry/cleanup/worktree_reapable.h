#pragma once
// Whether a git worktree may be removed without losing anybody's work, judged
// from the tree itself with read-only, bounded git commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::worktree_reapable {

/// One judgement of a tree.
struct Verdict {
  std::string reason;  ///< "probe-failed", "unmerged", "untracked", "modified-tracked", "unborn" or "clean"
  std::string detail;  ///< what the reason is about (a path, a message), possibly empty
  uint32_t recoverable_deletions = 0;  ///< status lines that only delete tracked files
  bool reapable = false;
};

/// Judges `path` from `git status`: a conflicted, untracked or changed tracked
/// path refuses; a branch with no commit of its own in a tree younger than 30
/// minutes (or of unknown age) refuses unless `allow_unborn`; else "clean".
Verdict reapable_opts(const std::filesystem::path& path, bool allow_unborn);

/// Whether the tree's HEAD is contained in the remote's default branch
/// (origin/HEAD); nothing when a git call cannot answer.
std::optional<bool> branch_merged(const std::filesystem::path& path);

/// The session ids a worktree's session manifest names: each present text trimmed
/// of white space, then of quotes, at both ends; empty ones dropped, order kept.
std::vector<std::string> resolve_manifest_sessions(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& second);

/// True when the path's `.git` entry is a regular file: a linked worktree, never a main checkout.
bool is_linked_worktree(const std::filesystem::path& path);

}  // namespace jiv::worktree_reapable
