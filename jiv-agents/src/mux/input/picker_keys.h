#pragma once
// The keys of the three placement pickers: the move pick (the workspace a tab
// or pane moves to), the attach place (where a paneless agent opens) and the
// portal pick (which portal shows it). Arrows arrive as h j k l, shifted arrows
// (for the last two) as H J K L; each read sends at most one message.

#include <string_view>

#include "mux/input/modal_keys.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::overlay_keys {

Routed move_pick_keys(View& v, DispatchIo& io, std::string_view bytes);
Routed attach_place_keys(View& v, DispatchIo& io, std::string_view bytes);
Routed portal_pick_keys(View& v, DispatchIo& io, std::string_view bytes);

}  // namespace jiv::client::overlay_keys
