#include "daemon/lane_provider/screen.h"

#include <vterm.h>

#include <algorithm>
#include <vector>

#include "base/text/text.h"

namespace jiv::screen {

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
        text::append_utf8(line, cp);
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
