#pragma once
// The git facts a stop decision reads through bounded runs.

#include <filesystem>
#include <string>

namespace jiv::loopcheck::gh_read {

/// The trimmed HEAD commit of `cwd`, or "unknown" when it cannot be read.
std::string git_head_sha(const std::string& git, const std::filesystem::path& cwd);

}  // namespace jiv::loopcheck::gh_read
