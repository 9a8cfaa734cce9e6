#pragma once
// The gate every terminal read of the attached client passes first: while an
// overlay owns the keyboard, the whole read goes to that overlay's keys and not
// to the focused pane or the bindings. One table fixes which overlay wins when
// several are open; the choice is made once per read, so an overlay that closes
// on a key does not pass the rest of the read on. Panels that take plain typing
// but let the bound chords through scan the read and split it by event.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mux/input/menu_exec.h"
#include "mux/input/modal_keys.h"
#include "mux/input/peek_keys.h"

namespace jiv::client {
struct AuxIo;
}  // namespace jiv::client

namespace jiv::client::questions {
struct Desk;
}  // namespace jiv::client::questions

namespace jiv::keys {
class Scanner;
struct Event;
}  // namespace jiv::keys

namespace jiv::client::overlay_keys {

/// The plain-typing keys of a panel that lets bound chords through; an error text ends the read.
using PanelKeys = std::function<std::optional<std::string>(std::string_view bytes)>;

/// The pending bytes of every overlay the router hands reads to, kept beside the
/// view. A closed overlay's bytes are dropped after each read, so an overlay
/// always opens with none.
struct KeyInputs {
  row_menu::InputState menus;  ///< the row menus and the mail composer
  PeekInput peek;
  input_folds::Pending answers;
  /// The agent composer's plain typing. The composer sits above this area, so
  /// the client sets it; while it is unset the composer never owns a read.
  PanelKeys launcher;
  /// The connections overlay's keys, set by the client that keeps the overlay.
  PanelKeys connections;
  input_folds::Pending yard;
  input_folds::Pending bell;
  /// The question page's keys and whether a page is open, set by the client
  /// that holds the questions; the page takes every byte of a read while open.
  PanelKeys question_page;
  std::function<bool()> question_page_open;
  /// The Messages board's keys and whether it is open, set by the client that holds the board.
  PanelKeys messages_board;
  std::function<bool()> messages_board_open;
  /// The activity feed panel's keys and whether it holds the keyboard (open and
  /// focused), set by the client that keeps the panel; bound chords pass through.
  PanelKeys feed_panel;
  std::function<bool()> feed_panel_open;
  /// The org board's keys, set by the client that holds the board (it sits above
  /// this area); the board takes every byte of a read while it holds the keyboard.
  PanelKeys org_board;
  /// The operator's questions and own items, set by the client that holds them:
  /// the needs overlay's rows and the changes its keys stage. Unset, it lists nothing.
  questions::Desk* questions = nullptr;
  /// The question page's pending bytes: its keys read arrows as j and k.
  input_folds::Pending question;
};

/// Everything one routed read may reach.
struct RouteCtx {
  View& v;
  DispatchIo& io;
  AuxIo& aux;
  KeyInputs& in;
  keys::Scanner& scanner;
  std::chrono::steady_clock::time_point now;
};

/// The name of the overlay that owns the next read; none when the read goes to the bindings.
std::optional<std::string_view> keyboard_owner(const View& v, const KeyInputs& in);

/// Hands one read (empty: the flush after the escape wait) to the owning overlay; not taken when none owns it.
Routed route(RouteCtx ctx, std::string_view bytes);
/// The escape wait ended: the owning overlay receives its pending lone Esc. Never not taken.
Routed flush_lone_esc(RouteCtx ctx);
/// The chord wait released `event`: to the panel holding the keyboard when it is
/// plain input, else carried out by dispatch. The error text, if any.
std::optional<std::string> flush_released_chord(RouteCtx ctx, const keys::Event& event);

/// A read for such a panel: scanned into events, plain input to the panel and
/// every other event through dispatch, in order.
Routed pass_through(RouteCtx ctx, std::string_view bytes, const PanelKeys& panel);

}  // namespace jiv::client::overlay_keys
