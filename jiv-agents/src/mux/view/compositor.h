#pragma once
// The last step of every frame: the composed grid is compared with the grid
// written last, and only the rows that changed are sent, each from its first
// column, with an attribute or colour sequence only where a cell's look differs
// from the one before it. An unchanged screen costs a cursor move.
//
// Every cell passes here on its way to the terminal, so here the controls in
// outside text are made harmless (see chrome::safe_char).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::client {

/// The terminal's output: whole frames written in one locked pass, so no other
/// raw output of the client falls inside a frame.
class TerminalOut {
 public:
  explicit TerminalOut(int fd) : fd_(fd) {}
  virtual ~TerminalOut() = default;
  /// Writes all the bytes, going on after interrupts and a full descriptor; 0 or the errno.
  virtual int write(std::string_view bytes);
  /// Held for a frame and for any other raw output of the client.
  std::mutex& lock() { return mu_; }

 private:
  int fd_;
  std::mutex mu_;
};

class Compositor {
 public:
  /// The grid's bytes against the previous grid, without writing or keeping anything.
  std::string frame_bytes(const proto::Frame& grid) const;
  /// Writes the difference; on success the grid becomes the previous grid. On a
  /// failed write the previous grid is dropped, since part of the frame may have
  /// reached the terminal: the next draw is then a full redraw. Returns 0 or the errno.
  int draw(const proto::Frame& grid, TerminalOut& out);
  /// Draws the previous grid again, for a grid known to equal it: the bytes that
  /// a draw of that grid writes (only the cursor), without comparing a cell.
  /// With no previous grid it writes nothing and returns EINVAL.
  int draw_unchanged(TerminalOut& out);

  void set_ground(std::optional<proto::Color> c) { ground_ = c; }
  const std::optional<proto::Color>& ground() const { return ground_; }
  const std::optional<proto::Frame>& previous() const { return prev_; }

 private:
  /// The bytes into `out`; the rows written are listed in `changed` when given.
  void bytes_into(const proto::Frame& grid, std::string& out, std::vector<uint16_t>* changed) const;

  std::optional<proto::Frame> prev_;
  // Kept between draws so a draw allocates nothing once the screen's size is reached.
  std::string bytes_;
  std::vector<uint16_t> changed_;
  std::optional<proto::Color> ground_;
};

}  // namespace jiv::client
