#pragma once
// Moving around the settings modal: the tab strip by key and by click, Esc and
// the back row stepping out of the sub-panels one level at a time, the hand-over
// to the keys modal and back, and which rows a click may act on while a text is
// being typed. Also the keys the settings modal takes while it is open.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/input/dispatch.h"
#include "mux/view/settings_modal.h"

namespace jiv::client {
class View;
struct AuxIo;
}  // namespace jiv::client

namespace jiv::client::settings_modal {

/// The characters of `s` (UTF-8 lead bytes).
size_t entry_chars(std::string_view s);
/// One key typed into a sub-panel's text field: a printable character appended
/// while the text stays within `limit` characters, Backspace taking one whole
/// character back. False for any other key (Enter included), which the field leaves.
bool edit_entry(EntryText& e, std::string_view key, size_t limit);

/// Shows another tab; the keybindings tab opens the keys modal instead.
void switch_tab(View& v, SettingsTab tab);
/// A click at a screen cell: true when it landed on a tab label and was used.
bool tap_tab(View& v, uint16_t col, uint16_t row);
/// One step out of a sub-panel; false when there is nothing to step out of.
bool back(View& v);
/// Closes the keys modal; one opened from the settings brings them back.
void dismiss_keys_modal(View& v);
/// Whether a click may act on settings row `row` (a target index).
bool row_tap_allowed(const View& v, size_t row);
/// Closes the settings modal (the theme import panel is dropped with it).
void close(View& v);

/// A read split into keys: an escape sequence (CSI or SS3), a lone escape, one
/// UTF-8 character or one byte each; views into `bytes`.
std::vector<std::string_view> key_units(std::string_view bytes);

/// One key while the aux popup is open: Tab, Esc, Enter, j/k and the arrows.
/// The flow when the key was taken, none when it was not.
Result<std::optional<DispatchFlow>, std::string> aux_key(View& v, AuxIo& aio, std::string_view key);

}  // namespace jiv::client::settings_modal
