#pragma once
// Taking a removed row's linked git worktree, and the repositories whose
// worktrees the reclaim lanes sweep.

#include <filesystem>
#include <string>
#include <vector>

#include "registry/row/registry_entry.h"

namespace jiv::worktree_take {

/// The result of taking a row's worktree.
struct WorktreeTake {
  enum class Kind { Removed, Kept, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::string text;  ///< Removed: the worktree path; Kept: the reason

  /// "worktree removed: {}" or "worktree kept: {}"; empty when not applicable.
  std::string receipt() const;
};

/// Removes the row's `cwd` with `git worktree remove --force` when it is a linked
/// worktree that the reapable gate allows and whose branch is merged; keeps it on
/// any doubt, the reason naming the path first. A main checkout is never taken.
WorktreeTake rm_take_worktree(const state::RegistryEntry& row);

/// The main-checkout roots of the rows' `project_root` (else `cwd`) directories,
/// sorted, without duplicates; empty when the registry cannot be read.
std::vector<std::string> registry_repo_roots(const std::filesystem::path& agents_home);

/// The same roots of rows already read.
std::vector<std::string> repo_roots_of(const std::vector<state::RegistryEntry>& rows);

}  // namespace jiv::worktree_take
