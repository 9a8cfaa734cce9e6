#pragma once
// The plan document a probe run or the stop hook reads: a path that may carry a
// "#anchor", resolved against a working directory, read whole as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::acceptance_evidence::plan_file {

/// The path up to its first "#".
std::string without_anchor(std::string_view plan);
/// `plan` joined onto `cwd` when relative.
std::filesystem::path resolve(const std::string& plan, const std::filesystem::path& cwd);
/// The plan's text (a regular file of at most 4 MiB, valid UTF-8), or the reason it cannot be read.
Result<std::string, std::string> read_plan(const std::filesystem::path& path);

}  // namespace jiv::acceptance_evidence::plan_file
