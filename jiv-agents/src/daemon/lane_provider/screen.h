#pragma once
// A small terminal screen: a harness's output bytes go in, a snapshot of the
// visible text, the window title, the progress report and the cursor come out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/lane_provider/osc.h"

namespace jiv::screen {

/// A snapshot of a grid, owned by the caller.
struct OwnedScreen {
  std::string text;  ///< visible rows, trailing blanks cut, trailing empty rows dropped, joined with "\n"
  std::optional<std::string> title;
  std::optional<std::string> progress;
  uint32_t cursor_row = 0;  ///< 0 at the top
  uint32_t cursor_col = 0;
};

/// A terminal emulator screen of rows × cols cells, with the OSC capture beside it.
class TerminalGrid {
 public:
  /// A grid of the given size; a requested 0 becomes 1.
  TerminalGrid(uint16_t rows, uint16_t cols);
  /// A 24 × 80 grid.
  static TerminalGrid with_default_size();
  ~TerminalGrid();
  TerminalGrid(TerminalGrid&&) noexcept;
  TerminalGrid& operator=(TerminalGrid&&) noexcept;
  TerminalGrid(const TerminalGrid&) = delete;
  TerminalGrid& operator=(const TerminalGrid&) = delete;

  /// Feeds output bytes to the emulator, then to the OSC capture.
  void feed(std::string_view bytes);
  /// The screen as it stands now; the grid is unchanged.
  OwnedScreen snapshot() const;
  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  uint16_t rows_;
  uint16_t cols_;
  osc::OscCapture osc_;
};

}  // namespace jiv::screen
