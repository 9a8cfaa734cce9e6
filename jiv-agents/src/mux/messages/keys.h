#pragma once
// The Messages board's keys: moving between the three columns and their rows,
// opening a row (which marks a chat read), the tree's filters and order, and
// closing. Keys never start a gather; the loop's next pass may.

#include <functional>
#include <string>
#include <string_view>

#include "mux/messages/board.h"
#include "mux/messages/detail.h"
#include "mux/messages/reply.h"

namespace jiv::client::messages_view {

/// What the keys reach outside the board.
struct KeysIo {
  std::function<void(std::string)> notice;
  /// Closes the board and stores the sideline choice of no board.
  std::function<void()> close;
  /// Stores one read mark (chat id, newest stamp).
  std::function<void(const std::string&, const std::string&)> save_mark;
  /// The view the dialogs read (agent rows, panes on screen); none leaves them unopened.
  const View* view = nullptr;
  /// The replies waiting for their receipt; none leaves a reply unsent.
  messages_reply::Journal* journal = nullptr;
  messages_reply::ReplyIo reply;
  messages_detail::StartTokens start_tokens;
  /// Puts a text on the clipboard and says so; unset, copying does nothing.
  std::function<void(const std::string&)> copy;
  /// Replaces the board with the next board of the sideline's cycle.
  std::function<void()> cycle;
};

/// One read of key bytes; the error the client ends with when a reply could not be written to the server.
std::optional<std::string> keys(Board& b, std::string_view bytes, const KeysIo& io);
/// Enter on the focused column.
void act(Board& b, const KeysIo& io);
/// The session detail of the participant under the focused column's cursor (key `d`).
void open_detail(Board& b, const KeysIo& io);
/// Copies the id (`body` false) or the body of the message under the conversation cursor.
void copy_bubble(Board& b, bool body, const KeysIo& io);

}  // namespace jiv::client::messages_view
