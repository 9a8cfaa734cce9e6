#pragma once
// The mouse gestures that outlive one report: a tab dragged onto a pane (or
// pressed and held for its menu), a sideline row pressed and held, and the
// flag that drops every event until the left button comes up. A left press
// starts a gesture; the pre-pass offers it each following event until a left
// release (or an event of another kind) ends it. One gesture may span several
// reads of the terminal, so this state lives beside the view between reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mux/wire/records.h"

namespace jiv::client {

class View;
struct DispatchIo;

using MouseInstant = std::chrono::steady_clock::time_point;

/// A tab pressed on the tab bar, dragged or held.
struct TabDrag {
  uint64_t tab = 0;
  MouseInstant start{}, last{};
  std::optional<std::pair<uint64_t, proto::Dir>> target;  ///< the drop pane and side
  bool moved = false;
};

/// A sideline row pressed and held: its index, what it showed and when.
struct HoldRecord {
  size_t index = 0;
  std::string identity;
  MouseInstant press{};
};

/// Every piece of mouse state kept between reads.
struct MouseState {
  bool swallow_until_release = false;
  std::optional<TabDrag> tab_drag;
  std::optional<HoldRecord> hold;

  /// Whether a gesture that a shifted left release still ends is in progress.
  bool gesture_in_progress() const { return tab_drag.has_value() || hold.has_value(); }
};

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

/// Starts a tab drag on a press on tab `tab`.
void begin_tab_drag(MouseState& s, uint64_t tab, MouseInstant now);

/// Opens the menu of tab `tab` anchored at (row, col); false when no workspace has it.
bool open_tab_menu_by_id(View& v, uint64_t tab, uint16_t row, uint16_t col);
/// Opens the menu of the tab under (row, col); false when there is none.
bool open_tab_menu(View& v, uint16_t row, uint16_t col);

}  // namespace jiv::client
