#pragma once
// Whether a directory is the canonical checkout of its repository (the main
// working tree, not a linked worktree), and its default branch.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::canonical_check {

/// True when the working tree `dir` belongs to is the repository's canonical root.
bool is_canonical_checkout(const std::filesystem::path& dir);

/// The repository's default branch: the branch the origin remote's HEAD names
/// (refs/remotes/origin/HEAD); none when the remote's HEAD is not recorded.
std::optional<std::string> default_branch(const std::filesystem::path& dir);

}  // namespace jiv::canonical_check
