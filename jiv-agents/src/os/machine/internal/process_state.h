#pragma once
// Process-wide state of the machine readings, all in one place: the root a test
// has pointed the readers at, if any. Production code never sets it.

#include <filesystem>
#include <optional>

namespace jiv::machine::internal {

/// The root a test put in place of /proc, or nothing.
std::optional<std::filesystem::path> proc_root_override();

/// Puts `root` in place of /proc, or with nothing restores /proc.
void set_proc_root_override(std::optional<std::filesystem::path> root);

}  // namespace jiv::machine::internal
