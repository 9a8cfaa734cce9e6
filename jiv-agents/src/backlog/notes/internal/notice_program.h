#pragma once
// The program the claim-holder notice starts, replaceable by the unit tests so
// they see the notice's argument words and standard input from a stand-in.
// Only test code sets it; a program never does.

#include <filesystem>
#include <optional>

namespace jiv::backlog::note_cli::internal {

/// Starts the notice with `program` in place of this program's own executable
/// (none: this program again).
void set_notice_program(std::optional<std::filesystem::path> program);

}  // namespace jiv::backlog::note_cli::internal
