#pragma once
// The mode replays a server asks of the operator's terminal pass only in the
// forms the server itself builds, so nothing that reaches a server's mode sync
// can write arbitrary sequences to the terminal.

#include <string>
#include <string_view>

namespace jiv::mux_client {

/// The mode replays a server may ask the client's terminal for: cursor-key and
/// keypad modes, focus reports, bracketed paste and the keyboard flags; what
/// else the bytes hold is dropped (`dropped` tells).
struct ModeSyncFilter {
  std::string kept;
  bool dropped = false;
};
ModeSyncFilter filter_mode_sync(std::string_view bytes);

}  // namespace jiv::mux_client
