#pragma once
// Whether a git worktree may be removed without losing anybody's work, judged
// from the tree itself with read-only, bounded git commands, and, when asked,
// from whether the backlog work the tree was made for is finished.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::worktree_reapable {

/// One judgement of a tree.
struct Verdict {
  /// "probe-failed", "unmerged", "untracked", "modified-tracked", "unborn",
  /// "clean", "setup-links", "session-live", "node-unknown", "claim-live",
  /// "done-grace" or "done-node".
  std::string reason;
  std::string detail;                   ///< what the reason is about (a path, a message), possibly empty
  std::vector<std::string> discounted;  ///< untracked setup links that did not count, in status order
  std::optional<std::string> evidence;  ///< "merged" or "node:<ids>", with "done-node" only
  uint32_t recoverable_deletions = 0;   ///< status lines that only delete tracked files
  uint32_t untracked = 0;               ///< untracked paths that are not setup links, with "done-node" only
  bool reapable = false;
  bool detached = false;  ///< no current branch, with "done-node" only

  /// A refusing verdict: not reapable, the reason and detail, nothing else.
  static Verdict block(std::string reason, std::string detail);
};

/// The lookups the finished-work check makes outside the tree.
struct ReapableReaders {
  /// The backlog node rows, or nothing when the graph cannot be read.
  std::function<std::optional<std::vector<json_text::Json>>()> graph_rows;
  /// Whether the claim on "node:<id>" is held.
  std::function<bool(const std::string& node)> node_claim_live;
  /// Whether a registry row of the session is live.
  std::function<bool(const std::string& session)> session_live;
};

/// The judgement of `path`. With `done_node` a tree whose work is finished
/// (its nodes done or superseded, else its branch merged) may be reaped
/// despite untracked files, once no live session, node claim or setup grace
/// stands in the way. Never fails: every failure is a reason word.
Verdict reapable_opts_with(const std::filesystem::path& path, bool allow_unborn, bool done_node,
                           const ReapableReaders& readers);

/// The judgement without the finished-work check, as the sweep and the
/// worktree removal ask it.
Verdict reapable_opts(const std::filesystem::path& path, bool allow_unborn);

/// Whether the tree's current branch is contained in the remote's default
/// branch (origin/HEAD, else origin/main, else main); nothing when git cannot tell.
std::optional<bool> branch_merged(const std::filesystem::path& path);

/// True when the current branch has fewer than two reflog entries, or when
/// that cannot be told; a detached head is not unborn.
bool branch_unborn(const std::filesystem::path& path);

/// The current branch name, or nothing (detached, or git cannot tell).
std::optional<std::string> branch_show_current(const std::filesystem::path& path);

/// The root of the repository's main checkout, or nothing.
std::optional<std::filesystem::path> canonical_root(const std::filesystem::path& path);

/// Whole seconds since the path's `.git` entry was modified; nothing when it
/// cannot be read or lies in the future.
std::optional<uint64_t> git_file_age_secs(const std::filesystem::path& path);

/// The session ids a worktree's session manifest names: each present text trimmed
/// of white space, then of quotes, at both ends; empty ones dropped, order kept.
std::vector<std::string> resolve_manifest_sessions(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& second);

/// True when the path's `.git` entry is a regular file: a linked worktree, never a main checkout.
bool is_linked_worktree(const std::filesystem::path& path);

}  // namespace jiv::worktree_reapable
