#pragma once
// The backlog board's keys while it holds the keyboard: each read goes to the
// detail overlay, the input line, the facet popup, the column picker or the
// board itself, in that precedence, chosen once per read. The board's state and
// its derivation are the board's own (`mux/backlog_board`); this is the fold of
// the read into keys and what each key changes.

#include <optional>
#include <string>
#include <string_view>

#include "board/backlog_model/records.h"

#include "mux/input/dispatch.h"
#include "mux/input/modal_keys.h"
#include "mux/view/view.h"

namespace jiv::client::board_input {

/// Applies one read (none after the escape wait) to the open board.
overlay_keys::Routed board_keys(View& v, DispatchIo& io, std::string_view bytes);

/// Presses a session of a node's detail: goes to its agent as a press on the
/// agent's sideline row would (the boards closed, the sideline back on agents),
/// or shows why not. The error of a failed send, if any.
/// `context` narrows a session id that several agents share.
std::optional<std::string> press_session(View& v, DispatchIo& io, const backlog_model::SessionView& session,
                                         const std::optional<proto::AgentRow>& context = std::nullopt);

/// Mails the edit target's lead to blueprint it; the send's error, if any.
std::optional<std::string> ask_the_lead(View& v, DispatchIo& io);

/// Asks the server to dispatch the edit target's plan, billed to the spawn account; the send's error, if any.
std::optional<std::string> dispatch_plan(View& v, DispatchIo& io);
/// Closes the board and fills the composer to target the edit target; the error that ends the read, if any.
std::optional<std::string> launch_target(View& v, DispatchIo& io);

/// The input line's keys: find text or a comment, at most 200 printable ASCII bytes.
void input_keys(View& v, std::string_view bytes);
/// The facet popup's keys.
void facet_keys(View& v, std::string_view bytes);
/// The column picker's keys.
void colpick_keys(View& v, std::string_view bytes);

/// Leaves full screen, else closes the board and puts the sideline back on its first view.
void esc_or_close(View& v);
/// Flips full screen and tells which.
void toggle_full(View& v);
/// Flips list and kanban, keeping the focused card.
void toggle_view(View& v);
/// Moves the lane mode to the next of project, epic, none, keeping the focused card.
void cycle_lanes(View& v);
/// Moves the focus one card down (or up).
void move_row(View& v, bool down);
/// Moves the focus to the next (or previous) lane's first card.
void move_lane(View& v, bool next);
/// Opens an empty find line.
void open_find(View& v);
/// Opens the detail overlay on the focused card.
void open_detail(View& v);

}  // namespace jiv::client::board_input
