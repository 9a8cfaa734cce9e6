#pragma once
// Programs found beside this executable or on PATH.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::programs {

/// A program of that name beside this executable, else on PATH; none when neither has it.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace jiv::programs
