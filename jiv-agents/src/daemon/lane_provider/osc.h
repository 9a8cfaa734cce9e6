#pragma once
// The operating-system-command sequences a harness writes to set its window
// title and report progress, recorded from the raw bytes beside the emulator.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::osc {

/// The largest sequence body kept; a longer one is discarded whole.
inline constexpr std::size_t kOscBufferCap = 4096;

/// A byte-level reader of ESC ] … BEL / ESC ] … ESC \ sequences.
class OscCapture {
 public:
  /// Reads bytes; a sequence cut off at the end stays pending.
  void feed(std::string_view bytes);
  /// The last window title set (OSC 0 or 2), if any.
  const std::optional<std::string>& title() const { return title_; }
  /// The last progress report (OSC 9;4…), if any.
  const std::optional<std::string>& progress() const { return progress_; }

 private:
  enum class State { Ground, Escape, Body, BodyEscape };
  void start();
  void finish();

  std::string buffer_;
  bool overflow_ = false;
  std::optional<std::string> title_;
  std::optional<std::string> progress_;
  State state_ = State::Ground;
};

}  // namespace jiv::osc
