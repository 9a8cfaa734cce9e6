#pragma once
// The GitHub model of the gh stand-in.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fakes_gh {

/// <fake_dir>/github/<owner>/<name>.
std::filesystem::path repo_dir(const std::string& slug);

/// The exit status when the model answers the call (its output printed), else nothing.
std::optional<int> answer(const std::vector<std::string>& args);

}  // namespace fakes_gh
