#pragma once
// The navigator's keys: typing filters, Tab and Shift-Tab cycle the status
// filter, the arrows and Ctrl-N/P move, Enter or Right goes to the row under the
// cursor exactly as a click on the same thing would, Esc or Left closes.

#include <optional>
#include <string>
#include <string_view>

#include "mux/input/modal_keys.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::overlay_keys {

/// Goes to the row under the navigator's cursor: closes it, switches workspace and
/// tab where the row needs it, then carries out the row's hit. A row whose hit is
/// a notice shows it and keeps the navigator; no row rings the bell.
std::optional<std::string> nav_goto(View& v, DispatchIo& io);
/// The navigator's keys of one read; an empty read is the flush after the escape wait.
Routed nav_keys(View& v, DispatchIo& io, std::string_view bytes);

}  // namespace jiv::client::overlay_keys
