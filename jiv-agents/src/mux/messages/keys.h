#pragma once
// The Messages board's keys: moving between the three columns and their rows,
// opening a row (which marks a chat read), the tree's filters and order, and
// closing. Keys never start a gather; the loop's next pass may.

#include <functional>
#include <string>
#include <string_view>

#include "mux/messages/board.h"

namespace jiv::client::messages_view {

/// What the keys reach outside the board.
struct KeysIo {
  std::function<void(std::string)> notice;
  /// Closes the board and stores the sideline choice of no board.
  std::function<void()> close;
  /// Stores one read mark (chat id, newest stamp).
  std::function<void(const std::string&, const std::string&)> save_mark;
};

/// One read of key bytes.
void keys(Board& b, std::string_view bytes, const KeysIo& io);
/// Enter on the focused column.
void act(Board& b, const KeysIo& io);

}  // namespace jiv::client::messages_view
