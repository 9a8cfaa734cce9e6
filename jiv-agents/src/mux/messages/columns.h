#pragma once
// The Messages board's three columns as styled lines: the tree (agents or
// broadcast groups with their headers), the chats of the chosen agent, and the
// open conversation grouped by sender and time into bubbles, with the widths
// the painter and the mouse share. Message texts come from agents: they reach
// the grid only through the styled painter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mux/messages/board.h"
#include "mux/styled/bline.h"

namespace jiv::client::messages_view {

using backlog_style::BLine;

/// The three column widths of a screen `cols` wide.
struct Widths {
  std::size_t tree = 0, chats = 0, conversation = 0;
  bool operator==(const Widths&) const = default;
};
Widths column_widths(std::size_t cols);
/// The text width of a column `w` wide: two less, 1 below 3.
std::size_t text_width(std::size_t w);
/// The bubble width of a conversation `w` wide.
std::size_t bubble_width(std::size_t w);

/// The tree column at `now_secs` (the failure line's age).
std::vector<BLine> tree_column(const Board& b, std::size_t width, std::uint64_t now_secs);
/// The chats column of the chosen agent.
std::vector<BLine> chats_column(const Board& b, std::size_t width, const ReadMarks& marks);
/// The conversation's title line.
BLine thread_title(const Board& b);
/// The conversation's lines and, for each, the index of its message (none for titles, blanks and labels).
struct ThreadLines {
  std::vector<BLine> lines;
  std::vector<std::optional<std::size_t>> map;
};
ThreadLines thread_lines(const Board& b, std::size_t width);

/// The footer of the board's last row.
inline constexpr const char* kFooter =
    "h/l columns \u00b7 j/k move \u00b7 enter open \u00b7 esc back \u00b7 a/b filter \u00b7 s sort \u00b7 d details "
    "\u00b7 m id \u00b7 y copy \u00b7 q close";

}  // namespace jiv::client::messages_view
