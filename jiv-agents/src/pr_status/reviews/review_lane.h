#pragma once
// Whether a pull request takes the code lane, where review coverage applies in
// full, or the documentation lane. A fact that cannot be read gives the code lane.

#include <cstdint>
#include <filesystem>

#include "github/facts/gh_probe.h"

namespace jiv::pr_status::reviews {

/// True for the code lane, false for a PR that changes only documentation
/// (".md" files and files under "docs/") in a repository that does not name
/// reviewers and does not require self review to be skipped.
bool review_lane(const std::filesystem::path& repo, std::uint64_t pr);
/// The same with the probe the file listing goes through.
bool review_lane(const pr_status_facts::GhProbe& probe, const std::filesystem::path& repo, std::uint64_t pr);

}  // namespace jiv::pr_status::reviews
