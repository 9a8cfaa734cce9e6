#pragma once
// What the terminal pickers share: raw mode held for one picker run, writes
// flushed at once, the erase of the lines a drawing used, and one raw read.

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>

namespace jiv::mux_cli::terminal {

/// Holds standard input raw while a picker runs; puts it back on every way out.
class RawGuard {
 public:
  /// False, with the system's reason, when the terminal cannot be made raw.
  bool enter(std::string& error);
  ~RawGuard();

 private:
  termios saved_{};
  bool active_ = false;
};

/// Writes to standard output and flushes.
void write_out(const std::string& s);

/// Carriage return, up `n` lines, erase below; nothing for 0.
std::string erase_lines(std::size_t n);

/// The CR LF pairs in `drawn`: the lines the next erase takes back.
std::size_t drawn_lines(const std::string& drawn);

/// Up to 64 bytes from standard input, retried when interrupted; none at end of input or on error.
std::optional<std::string> read_some();

}  // namespace jiv::mux_cli::terminal
