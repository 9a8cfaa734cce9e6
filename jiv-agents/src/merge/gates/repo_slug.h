#pragma once
// The GitHub repository a checkout's remote names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::merge_gates {

/// "owner/repo" of a GitHub remote in its web (HTTPS) or SSH form, a trailing
/// ".git" dropped; none for another host or a slug with characters a GitHub
/// path could not hold.
std::optional<std::string> repo_slug_from_origin(std::string_view remote);

/// The "owner/repo" of the checkout's `origin` remote; none without git, a
/// remote or a GitHub URL (the git read bounded at 10 s).
std::optional<std::string> origin_slug(const std::filesystem::path& cwd);

}  // namespace jiv::merge_gates
