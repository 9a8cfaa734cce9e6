#pragma once
// The session-start-bytes verb: the bytes a Claude session loads at its start for
// one working directory (the gate text, whose size the caller gives, the user's
// CLAUDE.md with the files it imports, and the project's memory index), with a
// rough token count. It only reads, and only sizes beyond CLAUDE.md itself.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::session_start_bytes {

/// The verb with the words after it: 0, or 2 for invalid arguments.
int run_session_start_bytes(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_session_start_bytes(std::span<const std::string> args);

}  // namespace jiv::session_start_bytes
