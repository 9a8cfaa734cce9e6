#pragma once
// The outside program `claude`: how it is named when a child is started, and
// the arguments of the invocations the driver relies on.

#include <string>

namespace jiv::claude_program {

/// The program to start for `claude`: JIV_CLAUDE_BIN when set and not empty (a path,
/// or a name looked up on PATH), else "claude" looked up on PATH.
std::string program();

}  // namespace jiv::claude_program
