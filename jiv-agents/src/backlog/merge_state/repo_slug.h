#pragma once
// The owner/repo a GitHub read names: the check that keeps a slug taken from a
// node, a remote or an argument from naming any other endpoint or query, and
// the slug of the repository checked out in a directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::backlog::merge_state {

/// "owner/repo", each part of letters, digits, ".", "-" and "_" and neither
/// "." nor "..".
bool is_safe_slug(std::string_view slug);

/// The slug of the repository checked out in `cwd` (the process's directory
/// when none): its origin remote when that is a GitHub address, else what
/// `gh repo view` names; none when neither gives one.
std::optional<std::string> checkout_repo_slug(const std::optional<std::filesystem::path>& cwd);

}  // namespace jiv::backlog::merge_state
