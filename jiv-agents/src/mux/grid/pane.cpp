/*
 * Turns a program's raw output into terminal state and command blocks. feed() first lets
 * capture_titles watch the chunk, then has scan_marks cut it into byte runs and prompt marks,
 * applied in order. Runs go to the grid and to the open block or the command capture; marks open
 * and close blocks at the cursor's current line. Both scans keep their state in the Pane, so a
 * sequence split between two chunks is still recognised. The remaining methods read the grid back
 * as frames or text and move the viewport, and feed, resize and the scroll methods each take a new
 * stamp.
 */
#include "mux/grid/pane.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/text/text.h"
#include "mux/grid/internal/grid.h"
#include "os/env/env.h"

namespace jiv::vt {

namespace {

constexpr size_t kDefaultScrollback = 100000;
constexpr std::string_view kPrefix = "133;";
// The longest payload held back. A 65th byte means the sequence is not taken as a mark, and what
// was held is passed on as plain bytes.
constexpr size_t kPayloadMax = 64;

// Looked up for each new Pane. An unset, unreadable or zero value gives the default, so 0 does not
// switch the scrollback off.
size_t scrollback_setting() {
  const auto v = env::var("JIV_MUX_SCROLLBACK_LINES");
  if (!v) return kDefaultScrollback;
  const auto n = text::parse_decimal<uint64_t>(*v);
  if (!n || *n == 0) return kDefaultScrollback;
  return static_cast<size_t>(*n);
}

/// The last `limit` bytes of `s`.
std::string_view tail(std::string_view s, size_t limit) { return s.size() > limit ? s.substr(s.size() - limit) : s; }

struct Seg {
  bool is_mark = false;
  Osc133Mark mark;
  std::string bytes;
};

/// Pass 2: the chunk as pass-through bytes and prompt marks, with the scan state kept.
std::vector<Seg> scan_marks(Osc133Scanner& sc, std::string_view in) {
  using S = Osc133Scanner::State;
  std::vector<Seg> segs;
  // pass and pass_byte append to the last segment, so it must be a byte run; hence an empty one
  // here and another after each mark.
  segs.emplace_back();
  auto pass = [&](std::string_view b) { segs.back().bytes.append(b); };
  auto pass_byte = [&](char c) { segs.back().bytes.push_back(c); };
  auto end_mark = [&](const std::string& payload) {
    // A payload that does not parse gives neither a mark nor bytes: the sequence ends here.
    if (auto m = parse_osc133(payload)) {
      if (segs.back().bytes.empty()) segs.pop_back();
      segs.push_back(Seg{true, *m, {}});
      segs.emplace_back();
    }
  };
  const char* p = in.data();
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (sc.state == S::Ground) {
      const void* esc = std::memchr(p + i, 0x1B, n - i);
      const size_t stop = esc ? static_cast<size_t>(static_cast<const char*>(esc) - p) : n;
      pass(std::string_view(p + i, stop - i));
      i = stop;
      if (i == n) break;
      sc.state = S::Escape;
      ++i;
      continue;
    }
    const char c = p[i++];
    const S st = sc.state;
    // Ground is the default way out; a branch that is still inside a sequence sets its state
    // again.
    sc.state = S::Ground;
    switch (st) {
      case S::Ground: break;
      case S::Escape:
        if (c == 0x1B) {
          pass_byte(0x1B);
          sc.state = S::Escape;
        } else if (c == ']') {
          sc.state = S::Prefix;
          sc.prefix = 0;
        } else {
          pass_byte(0x1B);
          pass_byte(c);
        }
        break;
      case S::Prefix:
        if (c == kPrefix[sc.prefix]) {
          // With prefix at 3, "133" has matched and this byte is the ';', so the payload starts
          // next.
          if (sc.prefix == 3) {
            sc.state = S::Payload;
            sc.payload.clear();
          } else {
            sc.state = S::Prefix;
            ++sc.prefix;
          }
        } else {
          // Some other OSC: the bytes held back are given out in order. If '2' follows ESC ] 13,
          // the run gets ESC ] 13 and then 2, and the grid sees the sequence whole.
          pass("\x1b]");
          pass(kPrefix.substr(0, sc.prefix));
          pass_byte(c);
        }
        break;
      case S::Payload:
        if (c == 0x07) {
          end_mark(sc.payload);
          sc.payload.clear();
        } else if (c == 0x1B) {
          sc.state = S::PayloadEscape;
        } else if (sc.payload.size() < kPayloadMax) {
          sc.payload.push_back(c);
          sc.state = S::Payload;
        } else {
          pass("\x1b]133;");
          pass(sc.payload);
          pass_byte(c);
          sc.payload.clear();
        }
        break;
      case S::PayloadEscape:
        if (c == '\\') {
          end_mark(sc.payload);
        } else {
          pass("\x1b]133;");
          pass(sc.payload);
          pass_byte(0x1B);
          pass_byte(c);
        }
        sc.payload.clear();
        break;
    }
  }
  if (segs.back().bytes.empty() && !segs.back().is_mark) segs.pop_back();
  return segs;
}

/// Pass 1: watch for OSC 0 and 2 titles; the chunk itself is not changed.
void capture_titles(OscTitleCapture& t, std::string_view in) {
  const char* p = in.data();
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (t.state == 0) {
      const void* esc = std::memchr(p + i, 0x1B, n - i);
      if (!esc) return;
      i = static_cast<size_t>(static_cast<const char*>(esc) - p) + 1;
      t.state = 1;
      continue;
    }
    const char c = p[i++];
    switch (t.state) {
      case 1:
        if (c == 0x1B) break;
        if (c == ']') {
          // The OSC's number is not checked in this scan, so the buffer starts with it.
          t.buf.clear();
          t.overflow = false;
          t.state = 2;
        } else {
          t.state = 0;
        }
        break;
      case 2:
        if (c == 0x07) {
          t.finish();
          t.state = 0;
        } else if (c == 0x1B) {
          t.state = 3;
        } else if (t.buf.size() < 4096) {
          t.buf.push_back(c);
        } else {
          // The rest of an overlong OSC is dropped, but the scan stays inside it until its end, so
          // its text is not taken for something new.
          t.overflow = true;
        }
        break;
      case 3:
        if (c == 0x1B) {
          // The title being read is given up, and this second ESC may open a new sequence.
          t.state = 1;
        } else if (c == '\\') {
          t.finish();
          t.state = 0;
        } else {
          t.state = 0;
        }
        break;
    }
  }
}

// A side of a pane: at least 1, at most the bound.
uint16_t bounded(uint16_t n, uint16_t most) { return std::clamp<uint16_t>(n, 1, most); }

}  // namespace

std::optional<std::string> size_refusal(uint16_t rows, uint16_t cols) {
  // A side of 0 is not refused, since bounded() raises it to 1.
  if (rows <= kMaxRows && cols <= kMaxCols) return std::nullopt;
  return "a screen of " + std::to_string(rows) + " rows and " + std::to_string(cols) + " columns is refused: at most " +
         std::to_string(kMaxRows) + " rows and " + std::to_string(kMaxCols) + " columns";
}

// grid_ is declared ahead of rows_ and cols_ and so is built first. It needs its own bounded()
// calls, because the two members are not set yet.
Pane::Pane(uint16_t rows, uint16_t cols)
    : grid_(std::make_unique<internal::Grid>(bounded(rows, kMaxRows), bounded(cols, kMaxCols), scrollback_setting())),
      rows_(bounded(rows, kMaxRows)),
      cols_(bounded(cols, kMaxCols)) {
  changed();
}

// Defined here because unique_ptr needs the complete Grid to delete it, and the header only
// forward-declares that type.
Pane::~Pane() = default;

// Stamps come from one counter for every pane, so a stamp alone names one state of one pane.
void Pane::changed() {
  static std::atomic<uint64_t> last{0};
  // Relaxed order is enough, as a stamp only has to be unique. The first one given out is 1.
  stamp_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

size_t Pane::scrollback_limit() const { return grid_->sb_limit; }

void Pane::feed(std::string_view bytes) {
  changed();
  capture_titles(title_capture_, bytes);
  // A mark records the cursor's line when it is applied, so the bytes before it must already be in
  // the grid.
  for (Seg& s : scan_marks(scanner_, bytes)) {
    if (s.is_mark) apply_mark(s.mark);
    else apply_bytes(s.bytes);
  }
}

void Pane::apply_bytes(std::string_view b) {
  if (open_block_) {
    open_block_->output.append(b);
    // Cutting only past twice the limit keeps the costly erase rare: output grows beyond 524288
    // bytes, then drops to its last 262144. The flag is needed because the size no longer shows
    // the loss.
    if (open_block_->output.size() > 2 * kCaptureLimit) {
      open_block_->output.erase(0, open_block_->output.size() - kCaptureLimit);
      open_block_->truncated = true;
    }
  } else if (command_capture_) {
    command_capture_->append(b);
    if (command_capture_->size() > 2 * kCaptureLimit) command_capture_->erase(0, command_capture_->size() - kCaptureLimit);
  }
  grid_->write(b);
}

void Pane::apply_mark(const Osc133Mark& m) {
  marks_seen_ = true;
  using K = Osc133Mark::Kind;
  switch (m.kind) {
    case K::PromptStart: break;
    case K::CommandStart:
      command_capture_ = std::string();
      // Block lines count from the oldest history line: with 500 lines of history and the cursor
      // on row 3, this is 503.
      command_line_ = static_cast<uint64_t>(history() + cursor_line());
      break;
    case K::CommandExecuted: {
      // The previous block got no finish mark, so it is closed without an exit status before the
      // new one replaces it.
      if (open_block_) finalize_open(std::nullopt);
      OpenBlock b;
      b.seq = next_seq_++;
      if (command_capture_) {
        // The command is taken from the bytes captured since CommandStart. cmd must stay alive
        // while trimmed points into it.
        const std::string cmd = strip_ansi(tail(*command_capture_, kCaptureLimit));
        const std::string_view trimmed = text::trim(cmd, text::Blanks::Unicode);
        if (!trimmed.empty()) b.command = std::string(trimmed);
        b.start_line = command_line_;
      } else {
        b.start_line = static_cast<uint64_t>(history() + cursor_line());
      }
      // Otherwise a later CommandExecuted without its own CommandStart would reuse this command
      // and its line.
      command_capture_.reset();
      open_block_ = std::move(b);
      break;
    }
    case K::CommandFinished: finalize_open(m.exit); break;
  }
}

void Pane::finalize_open(std::optional<int32_t> status) {
  // A finish mark with no open block ends here and adds nothing.
  if (!open_block_) return;
  OpenBlock ob = std::move(*open_block_);
  open_block_.reset();
  Block b;
  b.seq = ob.seq;
  b.command = std::move(ob.command);
  b.text = strip_ansi(tail(ob.output, kCaptureLimit));
  b.truncated = ob.output.size() > kCaptureLimit || ob.truncated;
  b.start_line = ob.start_line;
  // The cursor can have moved up since the block began, so the end is kept from falling before the
  // start.
  b.end_line = std::max<uint64_t>(static_cast<uint64_t>(history() + cursor_line()), ob.start_line);
  b.exit = status;
  block_bytes_ += b.text.size();
  blocks_.push_back(std::move(b));
  // Only text bytes count towards the limit: 32 blocks of 262144 bytes just meet it, and a 33rd
  // pushes out the oldest. The newest block stays in any case.
  while (blocks_.size() > 1 && (blocks_.size() > kMaxBlocks || block_bytes_ > kBlockBytesLimit)) {
    block_bytes_ -= blocks_.front().text.size();
    blocks_.pop_front();
  }
}

std::string Pane::open_text() const { return open_block_ ? strip_ansi(tail(open_block_->output, kCaptureLimit)) : ""; }

proto::Frame Pane::frame() const {
  if (grid_->sync && grid_->held) return *grid_->held;
  return grid_->build_frame();
}

proto::Frame Pane::frame(std::vector<uint64_t>& row_versions) const {
  if (grid_->sync && grid_->held) {
    row_versions.assign(grid_->held->rows, 0);
    return *grid_->held;
  }
  return grid_->build_frame(&row_versions);
}

std::string Pane::screen_text() const {
  if (grid_->sync && grid_->held) return frame_text(*grid_->held);
  return grid_->frame_text();
}

bool Pane::update_held() const { return grid_->sync && grid_->held.has_value(); }

std::string Pane::rows_text(int64_t first, int64_t last) const {
  const int64_t s = rows_;
  const int64_t h = history();
  last = std::min(last, s - 1);
  first = std::max(first, -h);
  if (first > last) return "";
  std::vector<std::string> lines;
  std::vector<internal::GridCell> cells;
  for (int64_t l = first; l <= last; ++l) {
    grid_->cells_of(l, cells);
    std::string line;
    for (const auto& c : cells) {
      if (c.kind == internal::kSpacer) continue;
      const bool hidden = grid_->pen_of(c.pen).hidden;
      text::append_utf8(line, hidden || c.ch == 0 ? U' ' : c.ch);
    }
    lines.push_back(std::move(line));
  }
  return internal::join_screen_lines(lines);
}

std::string Pane::read_tail(uint16_t n) const {
  const int64_t count = n == 0 ? 1 : n;
  return rows_text(rows_ - count, rows_ - 1);
}

void Pane::resize(uint16_t rows, uint16_t cols) {
  rows_ = bounded(rows, kMaxRows);
  cols_ = bounded(cols, kMaxCols);
  changed();
  grid_->resize(rows_, cols_);
  grid_->selection.reset();
  // Matches hold line and column numbers, which a new size can make stale.
  search_.reset();
  selected_block_.reset();
}

std::string Pane::take_replies() {
  std::string out;
  // The swap empties the store, so each reply is handed out once.
  out.swap(grid_->replies);
  return out;
}

ShellActivity Pane::activity() const {
  // The order decides: a running command wins over finished ones, and Empty means that marks came
  // but no block is kept or open.
  if (!marks_seen_) return ShellActivity::Unmeasured;
  if (open_block_) return ShellActivity::Running;
  if (!blocks_.empty()) return ShellActivity::Idle;
  return ShellActivity::Empty;
}

Modes Pane::modes() const {
  Modes m = grid_->modes;
  // The grid's mouse value is a level: at drag, clicks and drag are set and motion is not.
  m.mouse_clicks = grid_->mouse >= VTERM_PROP_MOUSE_CLICK;
  m.mouse_drag = grid_->mouse >= VTERM_PROP_MOUSE_DRAG;
  m.mouse_motion = grid_->mouse >= VTERM_PROP_MOUSE_MOVE;
  return m;
}

bool Pane::cursor_shown() const { return grid_->cursor_visible; }
uint32_t Pane::history() const { return grid_->history(); }
uint32_t Pane::display_offset() const { return grid_->offset; }
int64_t Pane::cursor_line() const { return grid_->cursor.row; }
uint16_t Pane::cursor_col() const { return static_cast<uint16_t>(std::max(0, grid_->cursor.col)); }

void Pane::scroll_lines(int64_t up) {
  // Signed arithmetic lets a step below the bottom clamp to 0 instead of wrapping round.
  const int64_t d = std::clamp<int64_t>(static_cast<int64_t>(grid_->offset) + up, 0, history());
  grid_->offset = static_cast<uint32_t>(d);
  changed();
}

void Pane::scroll_to_abs(uint64_t line) {
  const int64_t h = history();
  grid_->offset = static_cast<uint32_t>(std::clamp<int64_t>(h - static_cast<int64_t>(std::min<uint64_t>(line, h)), 0, h));
  changed();
}

void Pane::scroll_to_bottom() {
  grid_->offset = 0;
  changed();
}

void Pane::clear_search() {
  grid_->selection.reset();
  search_.reset();
  selected_block_.reset();
}

}  // namespace jiv::vt
