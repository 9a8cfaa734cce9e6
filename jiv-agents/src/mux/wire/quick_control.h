#pragma once
// A connection's first message read straight from its frame bytes when it is a
// `Control` request in the compact form the clients write: the envelope's version
// and build, then a `PaneSend` (the verb scripts send most, a few times a second
// while typing into a pane) or a verb without fields. Building a JSON tree of a
// message that small costs more than serving it, so it is scanned instead. A body
// in any other form (another verb, spaces, other key orders, a repeated or unknown
// key, a string with an escape or a byte outside printable ASCII, a number that
// is not a plain in-range integer) gives none, and the general reader decides it:
// what is accepted and refused, and why, stays its answer.

#include <optional>
#include <string_view>

#include "mux/wire/messages.h"

namespace jiv::proto::quick {

/// A client `Control` request in its compact form, or none.
std::optional<ClientMsg> control(std::string_view body);

}  // namespace jiv::proto::quick
