#pragma once
// Where a project's named state files live, for every reader that must not know
// how space directories are laid out (the `state path` verb, hooks, drivers).

#include <filesystem>
#include <optional>
#include <string_view>

namespace jiv::state_path {

/// The path of the named per-project file or directory for project directory `dir`; nothing for an unknown name.
std::optional<std::filesystem::path> resolve(std::string_view name, const std::filesystem::path& dir);

}  // namespace jiv::state_path
