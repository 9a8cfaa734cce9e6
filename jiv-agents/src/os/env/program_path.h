#pragma once
// Where a program named without a directory would be run from: the first
// executable regular file of that name along PATH, searched as the shell does.

#include <filesystem>
#include <optional>
#include <string_view>

namespace jiv::env {

/// The first `dir/name` on PATH that is a regular file with an execute bit; an
/// empty PATH entry is the current directory. None when PATH is unset.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace jiv::env
