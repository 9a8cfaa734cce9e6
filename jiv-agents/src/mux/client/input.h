#pragma once
// What the attached client does with typed bytes until the key bindings exist:
// every chunk goes to the focused pane as it came, except that the prefix key
// (Ctrl-b) followed by "d" detaches, and an Esc that ends a chunk is held back
// briefly, so an escape sequence split across two reads still leaves as one.

#include <string>
#include <string_view>

namespace jiv::mux_client {

/// The prefix key: Ctrl-b.
inline constexpr char kPrefixKey = '\x02';

class Scanner {
 public:
  /// Held bytes: none, a trailing Esc (a chord pending), or the prefix key.
  enum class Pending { none = 0, chord = 1, prefix = 2 };

  /// What one chunk comes to: the bytes for the pane, and whether to detach
  /// (then the bytes after the detach key are dropped).
  struct Scan {
    std::string input;
    bool detach = false;
  };

  /// Takes one chunk, together with whatever was held from the last.
  Scan scan(std::string_view chunk);
  /// The held chord (a lone Esc) given up as bytes for the pane; empty when none.
  std::string flush_chord();
  Pending pending() const { return pending_; }

 private:
  Pending pending_ = Pending::none;
};

/// The mode replays a server may ask the client's terminal for: cursor-key and
/// keypad modes, focus reports, bracketed paste and the keyboard flags; what
/// else the bytes hold is dropped (`dropped` tells).
struct ModeSyncFilter {
  std::string kept;
  bool dropped = false;
};
ModeSyncFilter filter_mode_sync(std::string_view bytes);

}  // namespace jiv::mux_client
