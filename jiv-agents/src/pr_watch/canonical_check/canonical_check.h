#pragma once
// Whether a directory is the canonical checkout of its repository (the main
// working tree, not a linked worktree).

#include <filesystem>

namespace jiv::canonical_check {

/// True when the working tree `dir` belongs to is the repository's canonical root.
bool is_canonical_checkout(const std::filesystem::path& dir);

}  // namespace jiv::canonical_check
