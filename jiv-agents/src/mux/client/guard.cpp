#include "mux/client/guard.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mux/client/client.h"

namespace jiv::mux_client {

namespace {

// The settings raw mode replaced, for the release and for the signal handler,
// which can reach nothing else.
struct termios saved_termios;
volatile sig_atomic_t have_saved = 0;

constexpr char kSignalRestore[] =
    "\x1b]111\x1b\\\x1b]110\x1b\\\x1b]104\x1b\\"
    "\x1b[?1l\x1b>\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l\x1b[?1007l\x1b[?2004l\x1b[=0;1u"
    "\x1b[?1049l\x1b[?25h";

// A client killed or hung up on must not leave the shell in raw mode with mouse
// reports and bracketed paste on: one write of the whole reset, the saved
// settings back, then the signal's own death. Only async-signal-safe calls.
void signal_restore(int sig) {
  [[maybe_unused]] ssize_t n = ::write(1, kSignalRestore, sizeof kSignalRestore - 1);
  if (have_saved) ::tcsetattr(0, TCSANOW, &saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void write_ignoring(std::string_view bytes) { (void)raw_out(bytes); }

// SIGTERM (killed) and SIGHUP (the terminal closed) both end an attached client.
void on_ending_signals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

static_assert(kModeReset.size() == 78, "the mode reset is 78 bytes");
static_assert(sizeof kSignalRestore - 1 == kGroundReset.size() + kModeReset.size() + 14);

Result<TerminalGuard, std::string> TerminalGuard::enter_raw() {
  struct termios now;
  if (::tcgetattr(0, &now) != 0) return Err(std::string("raw mode: ") + std::strerror(errno));
  struct termios raw = now;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return Err(std::string("raw mode: ") + std::strerror(errno));
  saved_termios = now;
  have_saved = 1;
  on_ending_signals(signal_restore);
  return TerminalGuard();
}

void TerminalGuard::lend_terminal() {
  if (have_saved) (void)::tcsetattr(0, TCSANOW, &saved_termios);
}

void TerminalGuard::take_terminal_back() {
  if (!have_saved) return;
  struct termios raw = saved_termios;
  ::cfmakeraw(&raw);
  (void)::tcsetattr(0, TCSANOW, &raw);
}

Result<void, std::string> TerminalGuard::enter_screen() {
  if (int e = raw_out("\x1b[?1049h"); e != 0) return Err(std::string("alternate screen: ") + std::strerror(e));
  if (int e = raw_out("\x1b[?1002h\x1b[?1003h\x1b[?1006h"); e != 0)
    return Err(std::string("enable mouse: ") + std::strerror(e));
  return {};
}

TerminalGuard::~TerminalGuard() {
  if (!armed_) return;
  if (ground_painted) write_ignoring(kGroundReset);
  write_ignoring(kModeReset);
  if (raw_out("\x1b[?1049l") == 0) write_ignoring("\x1b[?25h");
  if (have_saved) ::tcsetattr(0, TCSANOW, &saved_termios);
  // Restored once: a signal from here on needs no terminal work.
  have_saved = 0;
  on_ending_signals(SIG_DFL);
}

}  // namespace jiv::mux_client
