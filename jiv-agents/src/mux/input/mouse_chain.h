#pragma once
// Who gets each mouse event of a read: the one fixed chain every report goes
// through before the keys of the same read. The trace, the shift filter, the
// swallow-until-release flag, the close chips, the open overlays, the gestures
// in progress and the modals come first; what is left lands on the screen
// underneath (the tab bar, the sideline, the feed panel, or the pane under the
// pointer, which gets focus and the report relative to its inner area).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/input/mouse.h"
#include "mux/input/mouse_drag.h"

namespace jiv::keys {
class Scanner;
}

namespace jiv::client {

namespace overlay_keys {
struct KeyInputs;
}
struct AuxIo;

/// What the attach loop does after a batch of mouse events.
struct MouseOutcome {
  enum class Kind : uint8_t { Continue, Detach, Error } kind = Kind::Continue;
  std::string error;  ///< Error: the text the attach ends with
  bool operator==(const MouseOutcome&) const = default;
};

/// What the pre-pass reaches besides the view.
struct MouseIo {
  DispatchIo& io;
  AuxIo& aux;  ///< what the keys modal's and the aux popup's rows reach
  keys::Scanner& scanner;
  overlay_keys::KeyInputs& input;  ///< the overlays' pending bytes, shared with the key router
  MouseState& state;
  /// Where the trace lines go (the client's own log, never the terminal); none while the trace is off.
  std::function<void(std::string_view)> trace;
  /// The open agent composer's mouse, true when it used the event. The composer
  /// sits above this area, so the client sets it; unset, the composer sees none.
  std::function<bool(const proto::MouseEvent&)> launcher = {};
  /// Opens a node painted as a link, given its id. The node's opener sits above
  /// this area, so the client sets it; unset, a press on a link goes on as any press.
  std::function<void(const std::string&)> node_link = {};
  /// The open Messages board's mouse: its outcome when the board took the
  /// event. The board sits above this area, so the client sets it.
  std::function<std::optional<MouseOutcome>(const proto::MouseEvent&)> messages_board = {};
  /// The activity feed's mouse while its column is open: its outcome when the
  /// feed (its column or its open event detail) took the event. Set by the client that keeps the feed.
  std::function<std::optional<MouseOutcome>(const proto::MouseEvent&)> feed_panel = {};
  /// The open org board's mouse, the event's row and column from the board's
  /// top-left corner; the error that ends the attach, if any. The board sits
  /// above this area, so the client sets it; unset, the board sees none.
  std::function<std::optional<std::string>(const proto::MouseEvent&)> org_board = {};
};

/// The trace line of one event: "mux-mouse kind=Press(Left) row=2 col=30 shift=false".
std::string mouse_trace_line(const mouse::Report& r);

/// Whether the trace switch is on; read once per process.
bool mouse_trace_on();

/// Whether a modal swallows the event: every event while the swallow flag is
/// set (a left release also clears it), else exactly when a modal is open. The
/// peek swallows nothing: what lies beside it stays in reach.
bool modal_mouse(View& v, MouseState& s, const proto::MouseEvent& e);

namespace region_focus {

/// Runs the batch in arrival order; a detach or an error stops it and drops the rest.
MouseOutcome mouse_pre_pass(View& v, MouseIo& m, std::vector<mouse::Report> batch, MouseInstant now);

}  // namespace region_focus

}  // namespace jiv::client
