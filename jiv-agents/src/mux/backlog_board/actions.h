#pragma once
// The board's writes: a rank move of the focused card and a comment on the edit
// target, each queued as one run of the jiv program for the client's loop to
// make (at most one waits; a new one is dropped while it does).

#include <optional>
#include <string>

#include "mux/backlog_board/board_view.h"
#include "mux/view/view.h"

namespace jiv::client::backlog_board {

/// The node an action applies to: the open detail's node, else the focused card.
std::optional<std::string> edit_target(const BoardView& b);
/// Opens an empty comment line for the edit target; nothing without one.
void begin_comment(View& v);
/// Queues the comment `text` (already trimmed, not empty) on the edit target.
void post_comment(View& v, const std::string& text);
/// Moves the focused card "top", "before" or "after" within its rank scope.
void rank_move(View& v, std::string_view word);

}  // namespace jiv::client::backlog_board
