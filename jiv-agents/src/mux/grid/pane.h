#pragma once
// The terminal emulator of one mux pane. A Pane is fed everything the pane's
// program writes and answers the screen as cells (a Frame), plain text, the
// command blocks its shell's prompt marks cut the output into, the latest
// title, the shell's activity, and the input modes an attached client mirrors.
// It also steers its own viewport: scrollback search, block navigation and the
// link under a cell. One task owns a Pane; nothing inside locks.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::vt {

namespace internal {
struct Grid;
}

/// The largest screen a client may ask for, in rows and columns: more than any
/// terminal shows, and small enough that a pane of it (its cells, and a frame of
/// them for each client that views it) stays within memory. A pane is never made
/// larger; a request for more is refused where it comes in.
inline constexpr uint16_t kMaxRows = 2048, kMaxCols = 4096;

/// Why a screen of `rows` by `cols` cannot be had; none when it is within the bound.
std::optional<std::string> size_refusal(uint16_t rows, uint16_t cols);

/// The prompt marks of the shell integration.
struct Osc133Mark {
  enum class Kind { PromptStart, CommandStart, CommandExecuted, CommandFinished } kind = Kind::PromptStart;
  std::optional<int32_t> exit;  ///< CommandFinished only
  bool operator==(const Osc133Mark&) const = default;
};

/// The state of the prompt-mark scan, kept between chunks.
struct Osc133Scanner {
  enum class State { Ground, Escape, Prefix, Payload, PayloadEscape } state = State::Ground;
  size_t prefix = 0;    ///< Prefix: bytes of "133;" matched
  std::string payload;  ///< Payload, PayloadEscape
};

/// The latest title set by OSC 0 or 2, with the OSC being read.
struct OscTitleCapture {
  std::string buf;
  bool overflow = false;
  int state = 0;  ///< 0 ground, 1 after ESC, 2 inside an OSC, 3 ESC inside an OSC
  std::optional<std::string> title;
  void finish();
};

struct OpenBlock {
  uint64_t seq = 0;
  std::optional<std::string> command;
  uint64_t start_line = 0;
  std::string output;  ///< raw bytes, at most twice the capture limit between feeds
  bool truncated = false;
};

struct Block {
  uint64_t seq = 0;
  std::optional<std::string> command;
  std::string text;  ///< the output without escape sequences
  std::optional<int32_t> exit;
  uint64_t start_line = 0, end_line = 0;
  bool truncated = false;
};

enum class ShellActivity { Unmeasured, Running, Empty, Idle };
std::string_view activity_word(ShellActivity a);        ///< "unmeasured" … (the JSON form)
std::string_view activity_diagnostic(ShellActivity a);  ///< "Unmeasured" …
/// The JSON form read back: the word, or a one-key object of the word with a null value.
std::optional<ShellActivity> activity_from_json_text(std::string_view json);

/// The input modes of a terminal that a client mirrors.
struct Modes {
  uint8_t app_cursor = 0, app_keypad = 0, bracketed_paste = 0, focus_events = 0, mouse_clicks = 0, mouse_drag = 0,
          mouse_motion = 0, sgr_mouse = 0, utf8_mouse = 0, alternate_scroll = 0, keyboard_flags = 0;
  bool operator==(const Modes&) const = default;
};

/// The escape sequences that take a client's terminal from `from` to `to`.
std::string mode_diff(const Modes& from, const Modes& to);
/// The bytes without their escape sequences, decoded with U+FFFD for bad UTF-8.
std::string strip_ansi(std::string_view bytes);
std::optional<Osc133Mark> parse_osc133(std::string_view payload);
/// A frame's rows as text: spacers left out, trailing spaces and empty lines dropped.
std::string frame_text(const proto::Frame& frame);

// Scrollback search, blocks and links.
struct SearchState {
  std::u32string query;
  struct Match {
    uint64_t line = 0;
    uint16_t start = 0, end = 0;
    bool operator==(const Match&) const = default;
  };
  std::vector<Match> matches;
  size_t current = 0;
};

struct BlockMeta {
  std::optional<uint64_t> seq;
  std::optional<int32_t> exit;
  bool complete = false, truncated = false, implicit = false;
  bool operator==(const BlockMeta&) const = default;
};

struct JumpOutcome {
  enum class Kind { Jumped, NoBlocks, AtBottom } kind = Kind::NoBlocks;
  uint64_t seq = 0, start_line = 0;  ///< Jumped
};

struct LinkSpan {
  std::string target;
  std::vector<std::pair<uint16_t, uint16_t>> cells;  ///< (row, column) inside the viewport
};

struct WrapRegion {
  int64_t first = 0, last = 0;
  bool cut_top = false, cut_bottom = false;
  bool operator==(const WrapRegion&) const = default;
};

class Pane {
 public:
  static constexpr size_t kCaptureLimit = 262144;
  static constexpr uint64_t kBlockBytesLimit = 8388608;
  static constexpr size_t kMaxBlocks = 512;

  Pane(uint16_t rows, uint16_t cols);
  ~Pane();
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  void feed(std::string_view bytes);
  /// The viewport as cells; while the program holds a synchronized update, the frame from before it.
  proto::Frame frame() const;
  /// `frame()`, with each row's version: a row of one version shows the same
  /// cells in every frame of any pane; 0 is a row whose version is not known.
  proto::Frame frame(std::vector<uint64_t>& row_versions) const;
  /// `frame_text(frame())`, made without the frame's cells.
  std::string screen_text() const;
  std::string rows_text(int64_t first, int64_t last) const;
  std::string read_tail(uint16_t n) const;
  void finalize_open(std::optional<int32_t> status);
  /// A new size (each side at least 1 and at most the bound); clears the
  /// selection, the search and the selected block.
  void resize(uint16_t rows, uint16_t cols);

  /// What the emulator answers the program (device attributes, cursor reports, keyboard
  /// flags), taken out to be written to the pane's input.
  std::string take_replies();

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  size_t scrollback_limit() const;
  bool marks_seen() const { return marks_seen_; }
  const std::optional<std::string>& title() const { return title_capture_.title; }
  const std::deque<Block>& blocks() const { return blocks_; }
  const std::optional<OpenBlock>& open_block() const { return open_block_; }
  uint64_t block_bytes() const { return block_bytes_; }
  ShellActivity activity() const;
  Modes modes() const;
  bool cursor_shown() const;
  /// True while the program's synchronized update holds the frame.
  bool update_held() const;
  /// Moves with every change to what the screen and row reads give (output, a
  /// new size, a scroll); no two states of any panes of the process share one.
  uint64_t change_stamp() const { return stamp_; }

  // Viewport: S screen lines, H history lines, display offset d.
  uint32_t history() const;
  uint32_t display_offset() const;
  int64_t cursor_line() const;  ///< engine line of the cursor
  uint16_t cursor_col() const;
  void scroll_lines(int64_t up);
  void scroll_to_abs(uint64_t line);
  void scroll_to_bottom();
  void clear_search();

  // Blocks, search and links.
  JumpOutcome block_jump(bool down);
  std::optional<uint64_t> block_select(bool newer);
  std::optional<std::pair<std::string, BlockMeta>> read_block(const proto::BlockSel& sel) const;
  std::pair<uint32_t, uint32_t> search_open(std::string_view query);
  std::optional<std::pair<uint32_t, uint32_t>> search_step(bool next);
  std::vector<SearchState::Match> scan_matches(std::u32string_view query) const;
  void apply_current_match();
  WrapRegion wrap_region(int64_t line) const;
  std::optional<LinkSpan> link_span(uint16_t row, uint16_t col, const std::filesystem::path& dir) const;
  const std::optional<SearchState>& search() const { return search_; }

  // The pointer's selection, in engine lines (negative into the history).
  enum class SelectionState { None, Started, Extended };
  void selection_start(int64_t line, uint16_t col);
  /// Moves the end the pointer holds; the cell where the selection began stays.
  void selection_extend(int64_t line, uint16_t col);
  SelectionState selection_state() const;
  /// The selected text: rows joined by newlines (a wrapped row runs on), trailing
  /// blanks of each row cut; empty while a pointer selection has not moved.
  std::string selection_to_string() const;
  void selection_clear();
  std::optional<uint64_t> selected_block() const { return selected_block_; }

 private:
  void apply_mark(const Osc133Mark& m);
  void apply_bytes(std::string_view b);
  void changed();
  std::string open_text() const;

  std::unique_ptr<internal::Grid> grid_;
  uint16_t rows_ = 1, cols_ = 1;
  Osc133Scanner scanner_;
  OscTitleCapture title_capture_;
  bool marks_seen_ = false;
  std::deque<Block> blocks_;
  std::optional<OpenBlock> open_block_;
  std::optional<std::string> command_capture_;
  uint64_t command_line_ = 0;
  uint64_t next_seq_ = 0;
  uint64_t block_bytes_ = 0;
  std::optional<SearchState> search_;
  std::optional<uint64_t> selected_block_;
  uint64_t stamp_ = 0;
};

}  // namespace jiv::vt
