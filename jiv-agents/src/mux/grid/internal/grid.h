#pragma once
// The cell grid a pane keeps over libvterm's state layer. libvterm 0.1.4 parses
// and moves the cursor; everything it does not keep lives here: the cells, the
// scrollback ring, the viewport offset, dim and hidden pens, wrap marks, OSC 8
// link stamps, the selection, the input modes it parses without exposing them,
// and the frame held during a synchronized update.

#include <cstdint>
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vterm.h>

#include "mux/grid/pane.h"
#include "mux/wire/records.h"

namespace jiv::vt::internal {

enum CellKind : uint8_t { kNarrow = 0, kWide = 1, kSpacer = 2 };

/// Eight bytes: a screen of them is most of what an idle pane holds.
struct GridCell {
  uint64_t ch : 24 = 0;  ///< a code point; 0: never written (reads as a space)
  uint64_t pen : 32 = 0;
  uint64_t kind : 8 = kNarrow;
};
static_assert(sizeof(GridCell) == 8);

/// A pen: what a cell is drawn with. Pen 0 is the default pen.
struct Pen {
  proto::Color fg, bg;
  uint8_t flags = 0;  ///< bold, italic, underline, inverse, dim as in the frame's cell flags
  bool hidden = false;
  uint32_t link = 0;  ///< 0: none; else an index + 1 into the link table
  bool operator==(const Pen&) const = default;
};

struct PenHash {
  size_t operator()(const Pen& p) const;
};

struct Hyperlink {
  std::string id, uri;
};

struct ScreenLine {
  /// Either empty, a line never written since it came in blank with the default
  /// pen (an idle screen is mostly these), or one cell per column.
  std::vector<GridCell> cells;
  /// Every cell from here on is a never-written or space cell of the default pen,
  /// so storing the line need not look past it.
  uint16_t used = 0;
  bool wrapped = false;  ///< the line continues on the next one
  /// The cells as a frame shows them, made when a frame first needs them after a
  /// change, so a frame of an unchanged line is a copy and output that never
  /// reaches a frame is never rendered.
  mutable std::vector<proto::Cell> view;
  mutable bool view_current = false;
  /// The version of `view`, new each time it is made again (see `build_frame`).
  mutable uint64_t view_version = 0;
};

/// The screen's lines as a ring: a scroll of the whole screen, which every line of
/// output past the bottom is, moves the top instead of the lines.
class ScreenRing {
 public:
  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  ScreenLine& operator[](size_t row) { return lines_[slot(row)]; }
  const ScreenLine& operator[](size_t row) const { return lines_[slot(row)]; }
  ScreenLine& front() { return (*this)[0]; }
  ScreenLine& back() { return (*this)[lines_.size() - 1]; }
  /// Row n becomes row 0; the n rows that were on top are now the last ones.
  void rotate_up(size_t n) { top_ = slot(n % lines_.size()); }
  /// The last n rows become the first ones.
  void rotate_down(size_t n) { top_ = slot(lines_.size() - n % lines_.size()); }
  /// The lines in row order, for the edits that change their number or move part of them.
  std::vector<ScreenLine>& lines() {
    if (top_ != 0) {
      std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(top_), lines_.end());
      top_ = 0;
    }
    return lines_;
  }
  void assign(std::vector<ScreenLine> lines) {
    lines_ = std::move(lines);
    top_ = 0;
  }

 private:
  size_t slot(size_t row) const {
    const size_t i = top_ + row;
    return i < lines_.size() ? i : i - lines_.size();
  }
  std::vector<ScreenLine> lines_;
  size_t top_ = 0;
};

/// A scrollback line. Lines of ASCII narrow cells keep one byte per cell and the
/// pen changes; any other line keeps its cells as they were.
struct StoredLine {
  std::string ascii;
  std::vector<std::pair<uint16_t, uint32_t>> runs;  ///< (first column, pen), ascii lines
  std::vector<GridCell> cells;                      ///< other lines
  bool simple = true;                               ///< ascii form, and no hidden pen
  bool wrapped = false;
};

/// The selection as a range of absolute lines.
struct Selection {
  uint64_t start_line = 0, end_line = 0;
  uint16_t start_col = 0, end_col = 0;
  bool block = false;
  /// Made by the pointer (a search match or a block is not), and moved since it began.
  bool pointer = false, extended = false;
  bool anchor_at_end = false;  ///< a drag went above or left of where it began
};

/// What the byte tracker in front of libvterm found at the end of a sequence.
enum class Effect { None, Pen, Link, Reset, SyncOn };

struct Tracker {
  enum class State { Ground, Esc, EscInter, Csi, Osc, OscEsc, Str, StrEsc } state = State::Ground;
  std::string buf;
  bool overflow = false;
};

struct Grid {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  uint16_t rows = 1, cols = 1;
  ScreenRing screen;
  std::vector<ScreenLine> saved_main;  ///< the main screen while the alternate one shows
  bool alt = false;
  std::deque<StoredLine> sb;
  size_t sb_limit = 100000;
  uint32_t offset = 0;  ///< display offset, 0..sb.size()
  VTermPos cursor{0, 0};
  bool cursor_visible = true;
  int mouse = 0;

  // The pen libvterm reports, with dim and hidden tracked from the bytes, and the link stamp.
  Pen pen;
  bool dim = false, hidden = false;
  uint32_t link = 0;
  // What the tracker has read so far; the grid takes them once the engine has the bytes before.
  bool next_dim = false, next_hidden = false;
  uint32_t next_link = 0;
  uint32_t pen_id = 0;
  bool pen_dirty = true;
  // The pen of the last erase and the background it was made for: output that
  // scrolls erases a line each time, mostly with one background.
  uint32_t erase_id = 0;
  std::optional<proto::Color> erase_bg;
  std::vector<Pen> pens;
  mutable std::vector<proto::Cell> shapes;  ///< per pen: a blank cell drawn with it
  mutable std::vector<proto::Cell> blank_row;  ///< a row of blank cells of the default pen, `cols` long
  std::unordered_map<Pen, uint32_t, PenHash> pen_index;
  std::vector<Hyperlink> links;
  std::map<std::pair<std::string, std::string>, uint32_t> link_index;
  uint64_t anonymous_links = 0;

  // The wrap mark: a glyph landed in the last column and the cursor has not moved since.
  bool wrap_pending = false;
  int wrap_row = -1, wrap_col = -1;

  std::optional<Selection> selection;
  std::string replies;

  // A blank row of the last pen a scroll erased with, copied into each line that comes in.
  uint32_t blank_pen = UINT32_MAX;
  std::vector<GridCell> blank_cells;

  std::string carry;  ///< the first bytes of a UTF-8 character the last chunk cut short

  // Modes libvterm parses but does not expose.
  Tracker tracker;
  Modes modes;
  bool sync = false;
  size_t sync_bytes = 0;
  std::optional<proto::Frame> held;

  Grid(uint16_t rows, uint16_t cols, size_t scrollback);
  ~Grid();
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  /// Bytes for the engine, cut at the sequences whose effect the grid applies itself.
  void write(std::string_view bytes);
  void resize(uint16_t rows, uint16_t cols);
  uint32_t history() const { return static_cast<uint32_t>(sb.size()); }

  /// The cells of engine line `line` (negative: scrollback), `cols` of them.
  void cells_of(int64_t line, std::vector<GridCell>& out) const;
  bool wrapped(int64_t line) const;
  const Pen& pen_of(uint32_t id) const { return pens[id]; }
  /// The viewport's frame; with `versions`, also each row's version: a row of
  /// one version shows the same cells in every frame of any pane, and 0 is a
  /// row whose version is not known.
  proto::Frame build_frame(std::vector<uint64_t>* versions = nullptr) const;
  /// The text of the frame `build_frame` would give, without making its cells.
  std::string frame_text() const;

  // Engine callbacks.
  void put_glyph(const VTermGlyphInfo& info, VTermPos pos);
  void move_cursor(VTermPos pos);
  void scroll_rect(VTermRect rect, int downward, int rightward);
  void move_rect(VTermRect dest, VTermRect src);
  void erase_rect(VTermRect rect);
  void set_pen_attr(VTermAttr attr, const VTermValue& val);
  void set_term_prop(VTermProp prop, const VTermValue& val);
  void engine_resize(int rows, int cols, VTermPos* delta);

 private:
  uint32_t current_pen();
  uint32_t erase_pen();
  uint32_t intern(const Pen& p);
  StoredLine store(const ScreenLine& line) const;
  void store_into(const ScreenLine& line, StoredLine& out) const;
  void push_scrollback(const ScreenLine& line);
  void clear_line(ScreenLine& line, uint32_t pen);
  Effect track(unsigned char c, bool& cut);
  Effect on_csi(char final);
  Effect on_osc();
  void reset_modes();
  ScreenLine blank_line(uint32_t pen) const;
  /// The cells as a frame shows them.
  void render(const GridCell* cells, size_t n, proto::Cell* out) const;
  /// The line's cells, made blank if it holds none yet.
  std::vector<GridCell>& own_cells(ScreenLine& line) const {
    if (line.cells.empty()) line.cells.assign(cols, GridCell{});
    return line.cells;
  }
  static GridCell cell_at(const ScreenLine& line, int col) {
    return line.cells.empty() ? GridCell{} : line.cells[static_cast<size_t>(col)];
  }
  void set(ScreenLine& line, int col, GridCell c) {
    // A blank cell over a line that holds none changes nothing.
    if (line.cells.empty() && c.ch == 0 && c.pen == 0 && c.kind == kNarrow) return;
    own_cells(line)[static_cast<size_t>(col)] = c;
    line.view_current = false;
    if (col >= line.used) line.used = static_cast<uint16_t>(col + 1);
  }
};

/// Screen lines as text: trailing spaces of each line and trailing empty lines dropped, joined by "\n".
std::string join_screen_lines(std::vector<std::string>& lines);

/// A frame colour from an engine colour.
proto::Color map_color(const VTermColor& c);

}  // namespace jiv::vt::internal
