#pragma once
// The two git commands the path lookups fall back to when the file-system walk
// cannot decide. Kept apart so that every child process this area starts is here.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::paths::internal {

/// `git -C p rev-parse --show-toplevel`, waiting without a limit of its own; its
/// output when git succeeded and wrote UTF-8, else nothing.
std::optional<std::string> git_show_toplevel(const std::filesystem::path& p);

/// `git -C p worktree list --porcelain`, bounded at 30 s; its output when git
/// succeeded and wrote UTF-8, else nothing.
std::optional<std::string> git_worktree_list(const std::filesystem::path& p);

}  // namespace jiv::paths::internal
