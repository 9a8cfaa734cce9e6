#pragma once
// Process-wide state of the build directories area.

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace jiv::cargo_build_dirs::internal {

using Cwds = std::optional<std::vector<std::filesystem::path>>;

/// The cached live cargo directories: the merge clean-up asks on every pass, and
/// walking every process's working directory that often is waste.
Cwds live_cwds_cached_with(const std::function<Cwds()>& compute);

}  // namespace jiv::cargo_build_dirs::internal
