#pragma once
// The mouse on the open Messages board: the press is read against what the
// painter drew at this size (the same columns, header lines and scroll
// offsets), and what it hits acts through the board's own keys' actions.

#include <cstdint>

#include "mux/input/mouse_boards.h"
#include "mux/messages/keys.h"

namespace jiv::client::messages_view {

/// The board's state as the press handler reads and moves it.
MessagesBoard mouse_state(const Board& b);
/// Takes the handler's moves back into the board.
void take_mouse_state(Board& b, const MessagesBoard& m);
/// What the board paints on a terminal `rows` × `cols` at `now_secs`, as the press handler reads it.
BoardPicture picture(const Board& b, const View& v, std::uint16_t rows, std::uint16_t cols, std::uint64_t now_secs);

/// One mouse event while the board is open.
MouseOutcome mouse(View& v, DispatchIo& dio, Board& b, const proto::MouseEvent& e, const KeysIo& io,
                   std::uint64_t now_secs);

}  // namespace jiv::client::messages_view
