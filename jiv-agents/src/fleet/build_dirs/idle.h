#pragma once
// The build output of worktrees nobody uses any more: the managed build
// directories and crate-local `target` directories of the registered worktrees
// that no session occupies and no cargo runs in, once quiet six hours; and the
// removal of one tree's managed build directories on request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/build_dirs/guarded_remove.h"

namespace jiv::cargo_build_dirs {

/// What one tree's reclaim did (or, in a dry run, would do).
struct BuildOutputReclaim {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> reclaimed;
  std::vector<std::pair<std::filesystem::path, std::string>> kept;
  std::optional<std::string> unread;  ///< set when the tree's cargo resolution failed
};

/// What one idle reclaim run did, with every line it printed (the summary last).
struct IdleTreeReport {
  std::vector<std::string> lines;
  std::optional<std::string> unread;
  std::uint64_t candidates = 0, occupied = 0, reclaimed = 0, reclaimed_bytes = 0, candidate_bytes = 0;
};

/// The build output of tree `tree`: its managed build directories under the bases
/// of its repository, and the `target` directories inside its crates that hold no
/// file git tracks; removed under `apply` through the guarded removal.
BuildOutputReclaim reclaim_tree_build_output(const std::filesystem::path& tree, WallTime now, bool apply);

/// Reclaims the quiet build output of the worktrees of `root` (never the main
/// checkout) that no session occupies and no cargo runs in; prints each line on
/// stdout. Any unreadable input is named and stops the run before a tree is touched.
IdleTreeReport reclaim_idle_trees(const std::filesystem::path& root, bool apply, WallTime now);

/// The summary of a run without candidates, printed.
IdleTreeReport empty_idle_report(bool apply);

/// Removes the managed build directories of `tree` (those under a managed base
/// carrying CACHEDIR.TAG) through the guarded removal; how many went, 0 when the
/// tree cannot be listed.
std::uint64_t remove_for(const std::filesystem::path& tree);

}  // namespace jiv::cargo_build_dirs
