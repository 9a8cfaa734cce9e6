#pragma once
// Three messages read straight from their frame bytes. Two carry bulk on a live
// connection: a server's `Frame` (a pane's whole grid of cells) and a client's
// `Input` (a paste may be megabytes of byte numbers). The third is small but
// asked of every server in turn by a session listing: a server's `Info`. Building
// a JSON tree of such a message costs far more than the message is worth, so
// their compact form, the one the writers produce, is scanned directly. A body in
// any other form (spaces, other key orders, escapes other than a quote or
// backslash, a number that is not a plain in-range integer, anything the wire
// refuses) gives none, and the general reader decides it: what is accepted and
// refused, and why, stays its answer.

#include <optional>
#include <string_view>

#include "mux/wire/messages.h"

namespace jiv::proto::quick {

/// A server `Frame` or `Info` message in its compact form, or none.
std::optional<ServerMsg> server(std::string_view body);
/// A client `Input` message in its compact form, or none.
std::optional<ClientMsg> client(std::string_view body);

}  // namespace jiv::proto::quick
