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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/wire/messages.h"

namespace jiv::proto::quick {

/// A server `Frame` or `Info` message in its compact form, or none.
std::optional<ServerMsg> server(std::string_view body);
/// The `Frame`s of one connection, read in order. A pane's frame mostly repeats
/// its last one (a typed key changes a cell or two, output scrolls it), so the
/// cells whose bytes open or close the grid exactly as the pane's last frame did,
/// and rows whose bytes are those of one of its rows, are taken from it instead
/// of scanned again. The answers are `server`'s, body for body.
class FrameMemo {
 public:
  /// The panes whose last frame is kept; the most recently read first.
  static constexpr std::size_t kPanes = 16;
  struct Last;

  FrameMemo();
  ~FrameMemo();
  FrameMemo(FrameMemo&&) noexcept;
  FrameMemo& operator=(FrameMemo&&) noexcept;

  /// As `server`; a frame read is kept as its pane's last, its body moved
  /// from. A body that is not read is left as it was.
  std::optional<ServerMsg> server(std::string&& body);

 private:
  std::vector<Last> panes_;
};

/// A client `Input` message in its compact form, or none.
std::optional<ClientMsg> client(std::string_view body);

}  // namespace jiv::proto::quick
