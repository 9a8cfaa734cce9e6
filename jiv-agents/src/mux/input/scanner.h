#pragma once
// The input scanner: every read from the terminal (mouse reports already cut
// out) is split into what goes to the focused pane and what the client acts on
// itself: the prefix and its chord, tab numbers, a few escape sequences after
// the prefix, ctrl+opt+left, the resize and pane-id repeat windows, and
// bracketed pastes, which pass through untouched. A sequence split across reads
// is carried to the next one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/input/keys.h"

namespace jiv::keys {

using Instant = std::chrono::steady_clock::time_point;

/// How long a resize chord keeps its key repeating without the prefix.
inline constexpr std::chrono::milliseconds kResizeWindow{500};
/// How long the pane-id key keeps repeating while held.
inline constexpr std::chrono::milliseconds kHoldWindow{750};
/// How long a lone escape waits before it goes to the pane (or, after the
/// prefix, before it cancels the prefix).
inline constexpr std::chrono::milliseconds kChordFlush{40};
/// How long typed tab digits wait for another digit.
inline constexpr std::chrono::milliseconds kDigitsFlush{400};

class Scanner {
 public:
  enum class State : uint8_t { Idle, EscPending, PrefixArmed, Digits, PrefixEsc, Paste };

  /// One read: the events in key order (none for an unbound chord).
  std::vector<MaybeEvent> scan(std::string_view bytes, Instant now);
  /// Ends a pending escape: its bytes for the pane; nothing in any other state.
  /// After the prefix the held escape is dropped, which cancels the prefix.
  MaybeEvent flush_chord();
  /// When `flush_chord` is due: 40 ms after the read that first left an
  /// escape held, with or without the prefix before it; none while no escape
  /// is held. A sequence split across reads completes before it.
  std::optional<Instant> chord_deadline() const {
    return held_since_ ? std::optional<Instant>(*held_since_ + kChordFlush) : std::nullopt;
  }
  /// Ends pending digits: the tab they select; nothing in any other state.
  MaybeEvent flush_digits();
  /// Opens the repeat window for an event produced elsewhere (an overlay's resize).
  void arm_if_repeat(const Event& e, Instant now);
  /// Closes the repeat window: a mouse event between two resize keys ends the repeat.
  void clear_repeat_window() { repeat_until_.reset(); }
  /// The event of a chord byte under the installed key map.
  static MaybeEvent chord(uint8_t b) { return resolve_chord(b); }

  State state() const { return state_; }
  /// The matched length of the paste start (in Idle) or end (in Paste).
  uint8_t count() const { return count_; }

 private:
  // Handles one byte; false when the byte must be handled again in the new state.
  bool step(uint8_t c, Instant now, std::vector<MaybeEvent>& out);
  void flush(std::vector<MaybeEvent>& out);
  void open_window(const MaybeEvent& e, Instant now);
  void to_idle() {
    state_ = State::Idle;
    count_ = 0;
    buf_.clear();
    draining_ = false;
  }
  // A refused sequence after the prefix: its remaining bytes are taken with it.
  bool refuse_sequence(uint8_t c, std::vector<MaybeEvent>& out);

  State state_ = State::Idle;
  uint8_t count_ = 0;
  std::string buf_;      // the escape or digit buffer of the current state
  std::string pending_;  // bytes for the pane not yet sent
  std::optional<Instant> repeat_until_;
  std::optional<Instant> held_since_;  // the read that first left an escape held
  bool draining_ = false;              // in PrefixEsc: the rest of a refused sequence is dropped
  bool repeat_hold_ = false;
  uint8_t prefix_ = 2;
};

/// True when the event is a resize command (the chords that repeat).
bool is_resize(const Event& e);

}  // namespace jiv::keys
