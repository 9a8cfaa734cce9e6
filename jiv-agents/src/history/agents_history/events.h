#pragma once
// A session's history as one time-ordered list of short rows, from the journals,
// an adopted registry row and the ends the graph recorded; and a ledger entry as
// the one line both the card and the ledger-only answer print.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/agents_history/sources.h"

namespace jiv::agents_history::render {

struct DisplayEvent {
  std::string kind;  ///< "spawn", "resume", "resume failed", "removed", "reap", "send" or "adopt"
  std::string detail;
  std::optional<std::string> time;  ///< as recorded; none sorts first

  bool operator==(const DisplayEvent&) const = default;
};

/// The session's rows, ordered by time then kind, repeats of one time and kind dropped.
std::vector<DisplayEvent> event_rows(const Sources& sources, std::string_view session);

/// "ledger:     {node} #{pr} {status}" with the completion, plan and worktree when recorded.
std::string ledger_line(const Json& entry);

/// The first `n` characters (code points) of a UTF-8 text; a shorter text whole.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace jiv::agents_history::render
