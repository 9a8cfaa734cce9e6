#pragma once
// The session-backfill verb: fills the missing `started_at`/`ended_at` of the
// lifecycle session records on backlog nodes from the harness transcripts, and
// the ends of ship sessions from the nodes' pull requests. A dry run by default.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::session_backfill {

/// The verb with the words after it: 0; 1 when the graph cannot be read or a write was refused; 2 for a usage error.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run(std::span<const std::string> args);

/// Whether `needle` occurs in `text` with no letter, digit, "-" or "_" right before or after it.
bool mentions(std::string_view text, std::string_view needle);

/// A transcript line's invocation of a phase command: (phase, argument text).
struct Invocation {
  std::string phase, args;
};
std::optional<Invocation> invocation(std::string_view line);

}  // namespace jiv::session_backfill
