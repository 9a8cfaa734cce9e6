#pragma once
// The bell panel's keys while it is open, and a question it opens handed to the
// question detail.

#include <string_view>

#include "mux/input/folds.h"
#include "mux/input/modal_keys.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::overlay_keys {

/// One read while the bell panel is open (empty: the flush after the escape wait); always taken.
Routed bell_keys(View& v, DispatchIo& io, input_folds::Pending& pending, std::string_view bytes);

}  // namespace jiv::client::overlay_keys
