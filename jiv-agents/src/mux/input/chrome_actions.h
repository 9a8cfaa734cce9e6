#pragma once
// Carrying out a chrome press: the value the hit tests gave becomes a view
// change, an opened overlay, or commands sent to the server. A key on a row and
// a click on it come through here alike.

#include <optional>
#include <string>

#include "mux/view/chrome_hit.h"

namespace jiv::client {

class View;
struct DispatchIo;

/// Carries out `hit`; the failure text when a message could not be written.
std::optional<std::string> apply_hit(View& v, DispatchIo& io, ChromeHit hit);

}  // namespace jiv::client
