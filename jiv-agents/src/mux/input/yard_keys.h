#pragma once
// The yard overlay's keys: n and N (or the arrows) walk the selection around
// the crowd, q and Esc close it.

#include <string_view>

#include "mux/input/folds.h"
#include "mux/input/modal_keys.h"

namespace jiv::client {
class View;
}

namespace jiv::client::overlay_keys {

/// One read while the yard is open (empty: the flush after the escape wait); always taken.
Routed yard_keys(View& v, input_folds::Pending& pending, std::string_view bytes);

}  // namespace jiv::client::overlay_keys
