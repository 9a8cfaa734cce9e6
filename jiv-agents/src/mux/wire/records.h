#pragma once
// The small records mux messages carry: a pane's screen, mouse events, a guarded
// write into a pane and its answer, how a pane wait ended, command-block
// selectors, and the pane rectangle of the pane substrate (the layout direction
// is the records area's).
// Each has a compact writer (fields in declaration order, every field written)
// and a reader over a parsed value that refuses what the wire refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/records/records.h"
#include "mux/wire/decoded.h"

namespace jiv::proto {

/// A pane rectangle.
struct Rect {
  uint16_t x = 0, y = 0, rows = 0, cols = 0;
  bool operator==(const Rect&) const = default;
};

/// A cell colour: the role's default, a palette index, or a direct colour.
struct Color {
  enum class Kind { Default, Indexed, Rgb } kind = Kind::Default;
  uint8_t index = 0;        ///< Indexed
  uint8_t r = 0, g = 0, b = 0;  ///< Rgb
  bool operator==(const Color&) const = default;
};

/// The diagnostic form: Default, Indexed(n), Rgb(r, g, b).
std::string display(const Color& v);

/// Cell attribute bits.
namespace cell_flags {
inline constexpr uint8_t bold = 0x01, italic = 0x02, underline = 0x04, inverse = 0x08, dim = 0x10, wide_spacer = 0x20,
                         selected = 0x40;
}

/// One grid cell.
struct Cell {
  char32_t c = U' ';
  Color fg, bg;
  uint8_t flags = 0;
  bool operator==(const Cell&) const = default;
};

/// The screen of one pane: rows × cols cells, row by row.
struct Frame {
  uint16_t rows = 0, cols = 0;
  std::vector<Cell> cells;
  uint16_t cursor_row = 0, cursor_col = 0;
  bool cursor_visible = false;
  uint16_t scroll_offset = 0;
  bool operator==(const Frame&) const = default;
};

enum class MouseButton { Left, Middle, Right };

/// What a mouse event did; the button for a press, release or drag.
struct MouseKind {
  enum class Kind { Press, Release, Drag, Move, WheelUp, WheelDown } kind = Kind::Move;
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseKind&) const = default;
};

struct MouseEvent {
  uint16_t row = 0, col = 0;
  MouseKind kind;
  bool operator==(const MouseEvent&) const = default;
};

/// A write into a pane that happens only while it hosts the expected session.
struct PaneInputRequest {
  uint64_t request_id = 0;
  uint64_t pane = 0;
  std::string expected_identity;
  std::vector<uint8_t> bytes;
  bool operator==(const PaneInputRequest&) const = default;
};

struct PaneInputResult {
  uint64_t request_id = 0;
  uint64_t pane_id = 0;
  std::optional<std::string> error;  ///< none: written ({"Ok":null}); else the refusal ({"Err":text})
  bool operator==(const PaneInputResult&) const = default;
};

/// How a pane wait ended; `exit` only for CommandDone, and only when the shell reported one.
struct WaitOutcome {
  enum class Kind { Quiet, Matched, Timeout, PaneExited, CommandDone } kind = Kind::Quiet;
  std::optional<int32_t> exit;
  bool operator==(const WaitOutcome&) const = default;
};

/// The most recent command block, or the one with a sequence number.
struct BlockSel {
  std::optional<uint64_t> seq;  ///< none: Last
  bool operator==(const BlockSel&) const = default;
};

enum class BlockDir { Prev, Next };

// Writers: compact JSON appended to `out`.
void append(std::string& out, Dir v);
void append(std::string& out, const Rect& v);
void append(std::string& out, const Color& v);
void append(std::string& out, const Cell& v);
void append(std::string& out, const Frame& v);
void append(std::string& out, MouseButton v);
void append(std::string& out, const MouseKind& v);
void append(std::string& out, const MouseEvent& v);
void append(std::string& out, const PaneInputRequest& v);
void append(std::string& out, const PaneInputResult& v);
void append(std::string& out, const WaitOutcome& v);
void append(std::string& out, const BlockSel& v);
void append(std::string& out, BlockDir v);

/// The text of one pane's frames, kept from one frame to the next: a frame's
/// rows whose cells are those of the frame before are not written again (a
/// keystroke's echo changes one row of a screen), and the text comes in a few
/// pieces, for one write of them all.
class FrameText {
 public:
  /// Sets `pieces` to the text of `frame` in pieces that, joined, are the text
  /// `append(out, frame)` writes; they last until the next call. The frame is
  /// kept to compare the next one with. `row_versions`, when there is one per
  /// row, are the versions its source gives the rows: a row of one version has
  /// the same cells in every frame, and 0 is a row whose version is not known.
  /// A row keeping its version is taken as it was without a look at its cells.
  void write(Frame frame, const std::vector<uint64_t>& row_versions, std::vector<std::string_view>& pieces);

 private:
  Frame last_;
  std::vector<uint64_t> versions_;  ///< of the rows of `last_`, 0 where not known
  std::string cells_;            ///< the cells of `last_`, written
  std::vector<std::size_t> at_;  ///< where each row's text starts in `cells_` (its comma first), and the end
  std::string head_, tail_, whole_, row_, spare_;
  std::vector<std::size_t> spare_at_;
};

/// Readers over a parsed value: `decode<Frame>(value)`.
template <class T>
codec::Decoded<T> decode(const codec::Json& v);

}  // namespace jiv::proto
