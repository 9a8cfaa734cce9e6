#include "mux/view/compositor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/text/text.h"
#include "mux/view/width.h"

namespace jiv::client {

using proto::Cell;
using proto::Color;
using proto::Frame;
namespace flag = proto::cell_flags;

int TerminalOut::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

namespace {

void num(std::string& out, unsigned v) {
  char b[12];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void csi_move(std::string& out, unsigned row1, unsigned col1) {
  out += "\x1b[";
  num(out, row1);
  out += ';';
  num(out, col1);
  out += 'H';
}

void colour(std::string& out, const Color& c, bool fg) {
  switch (c.kind) {
    case Color::Kind::Default: out += fg ? "\x1b[39m" : "\x1b[49m"; return;
    case Color::Kind::Indexed:
      out += fg ? "\x1b[38;5;" : "\x1b[48;5;";
      num(out, c.index);
      out += 'm';
      return;
    case Color::Kind::Rgb:
      out += fg ? "\x1b[38;2;" : "\x1b[48;2;";
      num(out, c.r);
      out += ';';
      num(out, c.g);
      out += ';';
      num(out, c.b);
      out += 'm';
      return;
  }
}

// A cell's character, colours and flags are its first 21 bytes, with no padding
// among them (a colour is eight bytes that are equal exactly when the colours
// are); the three bytes after the flags are padding and never compared. So two
// cells are the same exactly when those 21 bytes are, read as three words at 0,
// 8 and 13 (the last two overlap, which does not change what equal means).
// Most rows of a frame are unchanged, so this compare runs over nearly every
// cell of every draw: a row is compared whole, without a branch per cell.
static_assert(sizeof(Color) == sizeof(uint64_t) && std::has_unique_object_representations_v<Color>);
static_assert(std::is_trivially_copyable_v<Cell> && offsetof(Cell, c) == 0 && sizeof(Cell::c) == 4 &&
              offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 12 && offsetof(Cell, flags) == 20 &&
              sizeof(Cell::flags) == 1);
constexpr size_t kLastWord = offsetof(Cell, flags) + sizeof(Cell::flags) - sizeof(uint64_t);

uint64_t word_at(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool row_equal(const Frame& a, const Frame& b, size_t r) {
  const auto* x = reinterpret_cast<const unsigned char*>(a.cells.data() + r * a.cols);
  const auto* y = reinterpret_cast<const unsigned char*>(b.cells.data() + r * a.cols);
  uint64_t diff = 0;
  for (size_t c = 0; c < a.cols; ++c, x += sizeof(Cell), y += sizeof(Cell))
    diff |= (word_at(x) ^ word_at(y)) | (word_at(x + 8) ^ word_at(y + 8)) |
            (word_at(x + kLastWord) ^ word_at(y + kLastWord));
  return diff == 0;
}

// Every frame ends with the cursor where the grid puts it, shown or hidden.
void cursor_tail(std::string& out, const Frame& g) {
  csi_move(out, g.cursor_row + 1u, g.cursor_col + 1u);
  out += g.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
}

}  // namespace

std::string Compositor::frame_bytes(const Frame& g) const {
  std::string out;
  bytes_into(g, out, nullptr);
  return out;
}

void Compositor::bytes_into(const Frame& g, std::string& out, std::vector<uint16_t>* changed) const {
  out.clear();
  if (changed) changed->clear();
  const size_t need = static_cast<size_t>(g.rows) * g.cols;
  const bool whole = g.cells.size() >= need;
  const bool full = !prev_ || prev_->rows != g.rows || prev_->cols != g.cols || prev_->cells.size() < need;
  out.reserve(full ? need * 2 + 64 : 64);
  if (full) out += "\x1b[2J";
  out += "\x1b[?25l";
  for (size_t r = 0; whole && r < g.rows; ++r) {
    if (!full && row_equal(g, *prev_, r)) continue;
    if (changed) changed->push_back(static_cast<uint16_t>(r));
    csi_move(out, static_cast<unsigned>(r + 1), 1);
    bool pen_known = false;
    Color pen_fg, pen_bg;
    uint8_t pen_flags = 0;
    for (size_t c = 0; c < g.cols; ++c) {
      const Cell& cell = g.cells[r * g.cols + c];
      if (cell.flags & flag::wide_spacer) continue;
      Color bg = ground_ && cell.bg.kind == Color::Kind::Default ? *ground_ : cell.bg;
      if (!(pen_known && cell.fg == pen_fg && bg == pen_bg && cell.flags == pen_flags)) {
        out += "\x1b[0m";
        if (cell.flags & flag::bold) out += "\x1b[1m";
        if (cell.flags & flag::italic) out += "\x1b[3m";
        if (cell.flags & flag::underline) out += "\x1b[4m";
        if (((cell.flags & flag::inverse) != 0) != ((cell.flags & flag::selected) != 0)) out += "\x1b[7m";
        if (cell.flags & flag::dim) out += "\x1b[2m";
        colour(out, cell.fg, true);
        colour(out, bg, false);
        pen_known = true;
        pen_fg = cell.fg;
        pen_bg = bg;
        pen_flags = cell.flags;
      }
      if (cell.c >= 0x20 && cell.c < 0x7f)
        out.push_back(static_cast<char>(cell.c));
      else
        text::append_utf8(out, chrome::safe_char(cell.c));
    }
    out += "\x1b[0m";
  }
  cursor_tail(out, g);
}

int Compositor::draw_unchanged(TerminalOut& out) {
  if (!prev_) return EINVAL;
  bytes_.clear();
  bytes_ += "\x1b[?25l";
  cursor_tail(bytes_, *prev_);
  int err = 0;
  {
    std::lock_guard<std::mutex> hold(out.lock());
    err = out.write(bytes_);
  }
  if (err != 0) prev_.reset();
  return err;
}

int Compositor::draw(const Frame& grid, TerminalOut& out) {
  const size_t need = static_cast<size_t>(grid.rows) * grid.cols;
  const bool full = !prev_ || prev_->rows != grid.rows || prev_->cols != grid.cols || prev_->cells.size() != need ||
                    grid.cells.size() != need;
  bytes_into(grid, bytes_, &changed_);
  int err = 0;
  {
    std::lock_guard<std::mutex> hold(out.lock());
    err = out.write(bytes_);
  }
  if (err != 0) {
    prev_.reset();
    return err;
  }
  if (full) {
    prev_ = grid;
    return 0;
  }
  // Every row not written equals the previous grid's already, so only the
  // written rows and the cursor are carried over.
  for (uint16_t r : changed_) {
    auto from = grid.cells.begin() + static_cast<std::ptrdiff_t>(size_t(r) * grid.cols);
    std::copy(from, from + grid.cols, prev_->cells.begin() + static_cast<std::ptrdiff_t>(size_t(r) * grid.cols));
  }
  prev_->cursor_row = grid.cursor_row;
  prev_->cursor_col = grid.cursor_col;
  prev_->cursor_visible = grid.cursor_visible;
  prev_->scroll_offset = grid.scroll_offset;
  return 0;
}

}  // namespace jiv::client
