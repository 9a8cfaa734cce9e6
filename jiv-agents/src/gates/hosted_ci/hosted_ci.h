#pragma once
// Whether a repository runs no hosted CI: then a PR's empty check list means no
// CI will ever report, not CI that has not started yet.

#include <filesystem>
#include <string_view>

namespace jiv::gates::hosted_ci {

/// True only when `enabled`, `head` is 40 hexadecimal digits, and the
/// repository's .github/workflows does not exist or holds no regular .yml or
/// .yaml file (any letter case, links followed); any error reading it is false.
bool hosted_ci_not_configured(bool enabled, const std::filesystem::path& repo, std::string_view head);

}  // namespace jiv::gates::hosted_ci
