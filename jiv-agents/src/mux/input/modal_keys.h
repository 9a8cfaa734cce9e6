#pragma once
// The keys of the overlays that hold the keyboard while they are open: the row
// menu, the confirm prompt and the mail composer. Each read is folded with the
// overlay's own pending bytes and applied key by key while the overlay stays
// open; the keys after the one that closed it are dropped.

#include <string>
#include <string_view>

#include "mux/input/menu_exec.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::overlay_keys {

/// What the router tells the attach loop about one read.
struct Routed {
  enum class Kind : uint8_t { NotTaken, Taken, TakenDetach, Error } kind = Kind::NotTaken;
  std::string error;  ///< Error: the text the attach ends with
  static Routed taken() { return {Kind::Taken, {}}; }
  static Routed not_taken() { return {Kind::NotTaken, {}}; }
  static Routed failed(std::string e) { return {Kind::Error, std::move(e)}; }
  bool operator==(const Routed&) const = default;
};

/// One list-modal page: max(rows - 2, 1) lines.
size_t page_step(uint16_t rows);

/// The open menu's keys; an empty read is the flush after the escape wait.
Routed row_menu_keys(View& v, DispatchIo& io, row_menu::InputState& in, std::string_view bytes);
/// The prompt's keys: the first byte of a read closes it, CR or LF confirms.
Routed confirm_keys(View& v, DispatchIo& io, std::string_view bytes);
/// The mail composer's keys.
Routed composer_keys(View& v, DispatchIo& io, row_menu::InputState& in, std::string_view bytes);

/// Offers a read to the open overlay among these (the prompt first, then the
/// composer, then the menu); not taken when none is open.
Routed route(View& v, DispatchIo& io, row_menu::InputState& in, std::string_view bytes);
/// Whether one of these overlays holds the keyboard.
bool holds_keyboard(const View& v, const row_menu::InputState& in);

}  // namespace jiv::client::overlay_keys
