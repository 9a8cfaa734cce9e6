#include "daemon/lane_provider/screen.h"

#include <vterm.h>

#include <algorithm>
#include <vector>

namespace jiv::screen {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

struct TerminalGrid::Engine {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  ~Engine() {
    if (vt) vterm_free(vt);
  }
};

TerminalGrid::TerminalGrid(uint16_t rows, uint16_t cols)
    : engine_(std::make_unique<Engine>()), rows_(std::max<uint16_t>(rows, 1)), cols_(std::max<uint16_t>(cols, 1)) {
  engine_->vt = vterm_new(rows_, cols_);
  vterm_set_utf8(engine_->vt, 1);
  engine_->screen = vterm_obtain_screen(engine_->vt);
  vterm_screen_reset(engine_->screen, 1);
}

TerminalGrid TerminalGrid::with_default_size() { return TerminalGrid(24, 80); }

TerminalGrid::~TerminalGrid() = default;
TerminalGrid::TerminalGrid(TerminalGrid&&) noexcept = default;
TerminalGrid& TerminalGrid::operator=(TerminalGrid&&) noexcept = default;

void TerminalGrid::feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(engine_->vt, bytes.data(), bytes.size());
  osc_.feed(bytes);
}

OwnedScreen TerminalGrid::snapshot() const {
  OwnedScreen s;
  std::vector<std::string> lines;
  lines.reserve(rows_);
  for (int r = 0; r < rows_; ++r) {
    std::string line;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      VTermPos pos{r, c};
      if (!vterm_screen_get_cell(engine_->screen, pos, &cell)) {
        line.push_back(' ');
        continue;
      }
      // An empty cell, and the cell that continues a double-width character, read as a blank;
      // combining marks after the base character are left out.
      uint32_t cp = cell.chars[0];
      if (cp == 0 || cp == static_cast<uint32_t>(-1))
        line.push_back(' ');
      else
        append_utf8(line, cp);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s.text.push_back('\n');
    s.text += lines[i];
  }
  s.title = osc_.title();
  s.progress = osc_.progress();
  VTermPos cursor{0, 0};
  vterm_state_get_cursorpos(vterm_obtain_state(engine_->vt), &cursor);
  s.cursor_row = cursor.row < 0 ? 0 : static_cast<uint32_t>(cursor.row);
  s.cursor_col = cursor.col < 0 ? 0 : static_cast<uint32_t>(cursor.col);
  return s;
}

}  // namespace jiv::screen
