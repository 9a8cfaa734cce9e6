#pragma once
// Where a project's named state files live (`jiv-agents state path <name>`), for
// scripts, skills and hooks that must not know how space directories are laid out.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::state_path {

/// The path of the named per-project file or directory for project directory `dir`; nothing for an unknown name.
std::optional<std::filesystem::path> resolve(std::string_view name, const std::filesystem::path& dir);

/// The `state` verb: the words after "state"; returns the exit code.
int run(std::span<const std::string> args);

}  // namespace jiv::state_path
