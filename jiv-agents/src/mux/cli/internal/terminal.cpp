/*
 * Switches standard input to raw mode and back and gives the pickers their drawing and reading
 * calls; drawn_lines on the last drawing yields the count that erase_lines needs to clear it
 * before the next one.
 */
#include "mux/cli/internal/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jiv::mux_cli::terminal {

bool RawGuard::enter(std::string& error) {
  if (::tcgetattr(0, &saved_) != 0) {
    error = std::strerror(errno);
    return false;
  }
  termios raw = saved_;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Set only once both calls have succeeded, so the destructor does not write back settings that
  // were never read.
  active_ = true;
  return true;
}

RawGuard::~RawGuard() {
  if (active_) ::tcsetattr(0, TCSANOW, &saved_);
}

void write_out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string erase_lines(std::size_t n) { return n == 0 ? std::string() : "\r\x1b[" + std::to_string(n) + "A\x1b[J"; }

std::size_t drawn_lines(const std::string& drawn) {
  std::size_t n = 0;
  for (std::size_t at = drawn.find("\r\n"); at != std::string::npos; at = drawn.find("\r\n", at + 2)) ++n;
  return n;
}

std::optional<std::string> read_some() {
  char buf[64];
  ssize_t n;
  do n = ::read(0, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace jiv::mux_cli::terminal
