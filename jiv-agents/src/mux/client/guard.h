#pragma once
// The one owner of the operator's terminal while attached: raw mode, the
// alternate screen and the mouse modes go on here and come off on every way
// out: a normal end, an error, an unwinding throw, SIGTERM and SIGHUP.

#include <string>

#include "base/result/result.h"
#include "mux/settings/theme.h"

namespace jiv::mux_client {

/// Switches every mode a pane's program may have turned on through the client
/// off: cursor keys, keypad, mouse tracking and encodings, focus reports,
/// alternate scroll, bracketed paste and the keyboard enhancement flags.
inline constexpr std::string_view kModeReset =
    "\x1b[?1l\x1b>\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l\x1b[?1007l\x1b[?2004l\x1b[=0;1u";

/// The default colours and palette reset.
using theme::kGroundReset;

class TerminalGuard {
 public:
  /// Raw mode on standard input, and the SIGTERM and SIGHUP restore installed.
  static Result<TerminalGuard, std::string> enter_raw();
  /// The alternate screen, then the mouse modes.
  Result<void, std::string> enter_screen();

  TerminalGuard(TerminalGuard&& o) noexcept : ground_painted(o.ground_painted), armed_(o.armed_) { o.armed_ = false; }
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  ~TerminalGuard();

  /// The terminal's own mode back for a program that runs in it (the editor), and raw mode again.
  static void lend_terminal();
  static void take_terminal_back();

  /// Set once the client changed the terminal's default colours or palette.
  bool ground_painted = false;

 private:
  TerminalGuard() = default;
  bool armed_ = true;
};

}  // namespace jiv::mux_client
