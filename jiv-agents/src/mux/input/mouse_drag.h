#pragma once
// The mouse gestures that outlive one report. A left press starts one (a seam,
// a pane by its grip, a tab, a sideline row, a row held still, the sideline's
// or the feed's edge); the pre-pass offers it each following event until a left
// release (or an event of another kind) ends it, and sends what it commits.
// The view holds the drag records; the tab drag and the swallow flag, which the
// view does not know, are kept here beside it between reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mux/view/drop_zones.h"
#include "mux/wire/records.h"

namespace jiv::client {

class View;
struct DispatchIo;

using MouseInstant = DragInstant;

/// A tab pressed on the tab bar, dragged or held.
struct TabDrag {
  uint64_t tab = 0;
  MouseInstant start{}, last{};
  std::optional<DropTarget> target;
  bool moved = false;
};

/// The mouse state kept between reads.
struct MouseState {
  bool swallow_until_release = false;
  std::optional<TabDrag> tab_drag;
};

/// Whether a menu or modal that takes all input is open: a hold opens no menu over it.
bool menu_usurping_open(const View& v);

/// Whether a gesture that a shifted left release still ends is in progress.
bool gesture_in_progress(const View& v, const MouseState& s);

/// Whether a press held since `press` (not moved) has lasted the 500 ms that
/// opens a menu; a press time in the future counts as no time at all.
bool held_long_enough(MouseInstant press, bool moved, MouseInstant now);

/// What a gesture did with one event.
struct DragStep {
  bool consumed = false;
  std::optional<std::string> error;  ///< a failed send: the text the attach ends with
};

/// Offers one event to the gestures in progress, in their fixed order; a
/// gesture that does not take it is ended and the event goes on.
DragStep offer_to_gestures(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now);

/// When the earliest gesture gives up: 5 s after its pointer last moved (a held
/// row: 5 s after the press); none while no gesture is in progress.
std::optional<MouseInstant> gesture_deadline(const View& v, const MouseState& s);
/// Ends every gesture whose 5 s have run out by `now`: a seam or pane drag is
/// dropped unsent, an edge drag keeps the width it reached, and a still tab or
/// row opens its menu instead when it can.
void drop_stale_gestures(View& v, MouseState& s, MouseInstant now);

/// What a lone Esc did to the gestures.
struct EscEnded {
  bool ended = false;                ///< a gesture was in progress and is over; the Esc goes no further
  std::optional<std::string> error;  ///< a failed revert send: the text the attach ends with
};
/// A lone Esc ends the first gesture in progress: a moved seam and a dragged
/// edge go back to where they were (the width is not stored), the others are dropped.
EscEnded end_gesture_on_esc(View& v, MouseState& s, DispatchIo& io);

/// Starts a tab drag on a press on tab `tab`.
void begin_tab_drag(MouseState& s, uint64_t tab, MouseInstant now);

/// Opens the menu of tab `tab` anchored at (row, col); false when no workspace has it.
bool open_tab_menu_by_id(View& v, uint64_t tab, uint16_t row, uint16_t col);
/// Opens the menu of the tab under (row, col); false when there is none.
bool open_tab_menu(View& v, uint16_t row, uint16_t col);

}  // namespace jiv::client
