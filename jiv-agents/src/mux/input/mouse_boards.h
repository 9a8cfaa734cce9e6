#pragma once
// The mouse on the boards. The messages board spans the terminal in three
// columns (agents, chats, conversation): a click on a header label switches a
// filter, a click on a list row selects it and a second click activates it, and
// a click on a message copies its id. The organisation board gets its events
// from here with the row moved to its own painting, and a backlog link opens
// when clicked. The boards' models and painters answer the questions asked
// here through `BoardPicture` and `BoardDoors`: what was painted and what the
// board does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mux/input/mouse_chain.h"

namespace jiv::client::messages_view {

/// The messages board's state that the mouse moves.
struct MessagesBoard {
  uint8_t column = 0;              ///< focused column: 0 agents, 1 chats, 2 conversation
  size_t selected[3] = {0, 0, 0};  ///< per column
  uint8_t agents_filter = 0;       ///< 0 All, 1 Broadcasts
  uint8_t agents_section = 0;      ///< 0 agents, 1 archive (shown while the filter is All)
  bool sort_by_last = true;        ///< the sort label: "Agents · last" or "Agents · a-z"
  uint8_t chats_filter = 0;        ///< 0 Chats, 1 System, 2 Archive
  bool keys_to_board = false;      ///< the focused region is the board
};

/// One painted conversation line: whether it carries the selection's highlight,
/// and the message it belongs to.
struct ThreadLine {
  bool highlight = false;
  std::optional<size_t> message;
};

/// A screen rectangle: top row, left column, rows, columns.
struct Block {
  uint16_t top = 0, left = 0, rows = 0, cols = 0;
  bool contains(uint16_t r, uint16_t c) const { return r >= top && r < top + rows && c >= left && c < left + cols; }
};

/// What the board painted at the terminal's size, as the mouse reads it.
struct BoardPicture {
  size_t tree_lines = 0, tree_rows = 0;  ///< the agents column's lines and its agent rows
  size_t chats_lines = 0;                ///< the chats column's lines
  std::optional<size_t> chat_rows;       ///< the selected agent's chat rows; none with no agent selected
  std::vector<ThreadLine> thread;        ///< the conversation's painted lines
  std::string thread_title;              ///< the conversation header, with "  [i]" when it has one
  std::vector<std::string> message_ids;  ///< the conversation's messages' "id" texts
  std::string bell_label;                ///< the bell button's label on the top row
  std::optional<Block> detail;           ///< the session detail popup where it is painted
  bool second_layer = false;             ///< the board's second popup layer is open
};

/// What the board does when the mouse asks.
struct BoardDoors {
  /// Activates the selected item of a column: the text the attach ends with on failure.
  std::function<std::optional<std::string>(MessagesBoard&, uint8_t column)> act;
  std::function<void(MessagesBoard&)> open_detail, open_chat_popup, close_detail;
  /// Copies a message id to the clipboard.
  std::function<void(const std::string&)> copy_value;
};

/// The three columns' widths for a terminal `cols` wide.
struct Columns {
  uint16_t w1 = 0, w2 = 0, w3 = 0;
};
Columns columns(uint16_t cols);

/// A press on the messages board (the board's top row carries the sideline's tabs and the bell).
MouseOutcome mouse(View& v, DispatchIo& io, MessagesBoard& b, const BoardPicture& pic, BoardDoors& doors,
                   const proto::MouseEvent& e);

}  // namespace jiv::client::messages_view

namespace jiv::client::boards {

/// What the organisation and backlog boards answer.
struct BoardHandlers {
  /// The organisation board's own mouse handling: the text the attach ends with on failure.
  std::function<std::optional<std::string>(const proto::MouseEvent&)> org_mouse;
  /// Whether the backlog board is open in its plain state (no keys popup, facet popup or column picker).
  std::function<bool()> backlog_plain;
  /// The backlog link under a position, or none.
  std::function<std::optional<std::string>(uint16_t row, uint16_t col)> link_at;
  /// Opens a backlog link.
  std::function<void(const std::string&)> open_link;
};

/// The organisation board shown full: the event goes to the board unchanged.
MouseOutcome org_full(View& v, BoardHandlers& h, const proto::MouseEvent& e);
/// The organisation board in the sideline: its top row is the sideline's, the
/// rest is the board's, painted one row down.
MouseOutcome org_in_sideline(View& v, DispatchIo& io, BoardHandlers& h, const proto::MouseEvent& e);
/// A left press on the backlog board; `full` when the board fills the screen.
void backlog_link_click(const View& v, BoardHandlers& h, bool full, const proto::MouseEvent& e);

}  // namespace jiv::client::boards
