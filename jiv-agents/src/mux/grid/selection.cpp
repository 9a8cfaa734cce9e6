// The pointer's selection: one cell where the button went down and one where it
// is now, kept in absolute lines so that output scrolling past keeps it on the
// same text.

#include <algorithm>

#include "base/text/text.h"
#include "mux/grid/internal/grid.h"
#include "mux/grid/pane.h"

namespace jiv::vt {

// `line` counts from the top of the live screen and is negative in the history. With 2 history
// lines, -2 becomes absolute 0 and 0 becomes 2. Clamping comes before the cast, as a negative sum
// would turn into a huge unsigned line.
void Pane::selection_start(int64_t line, uint16_t col) {
  const int64_t h = history();
  internal::Selection s;
  s.start_line = s.end_line = static_cast<uint64_t>(std::clamp<int64_t>(line, -h, rows_ - 1) + h);
  s.start_col = s.end_col = std::min<uint16_t>(col, static_cast<uint16_t>(cols_ - 1));
  s.pointer = true;
  grid_->selection = s;
  // A pointer selection replaces a selected block.
  selected_block_.reset();
}

void Pane::selection_extend(int64_t line, uint16_t col) {
  if (!grid_->selection) return;
  internal::Selection& s = *grid_->selection;
  const int64_t h = history();
  const uint64_t at = static_cast<uint64_t>(std::clamp<int64_t>(line, -h, rows_ - 1) + h);
  col = std::min<uint16_t>(col, static_cast<uint16_t>(cols_ - 1));
  // The anchor is the cell first pressed, and it may be either end, as start never comes after
  // end. It is copied out before the ends are overwritten. Pressed at column 6, a drag to 0 gives
  // 0-6 with the anchor at the end; a drag on to 19 then gives 6-19.
  const uint64_t anchor_line = s.anchor_at_end ? s.end_line : s.start_line;
  const uint16_t anchor_col = s.anchor_at_end ? s.end_col : s.start_col;
  const bool before = at < anchor_line || (at == anchor_line && col < anchor_col);
  s.anchor_at_end = before;
  if (before) {
    s.start_line = at, s.start_col = col, s.end_line = anchor_line, s.end_col = anchor_col;
  } else {
    s.start_line = anchor_line, s.start_col = anchor_col, s.end_line = at, s.end_col = col;
  }
  s.extended = true;
}

Pane::SelectionState Pane::selection_state() const {
  if (!grid_->selection || !grid_->selection->pointer) return SelectionState::None;
  return grid_->selection->extended ? SelectionState::Extended : SelectionState::Started;
}

std::string Pane::selection_to_string() const {
  if (!grid_->selection) return "";
  const internal::Selection& s = *grid_->selection;
  if (s.pointer && !s.extended) return "";
  const int64_t h = history();
  std::string out;
  std::vector<internal::GridCell> cells;
  for (uint64_t abs = s.start_line; abs <= s.end_line; ++abs) {
    const int64_t line = static_cast<int64_t>(abs) - h;
    if (line >= rows_) break;
    grid_->cells_of(line, cells);
    const size_t from = abs == s.start_line || s.block ? s.start_col : 0;
    const size_t to = abs == s.end_line || s.block ? s.end_col : cells.size() - 1;
    std::string row;
    // The second bound also covers an empty row, where `to` has wrapped round to the largest
    // value.
    for (size_t x = from; x <= to && x < cells.size(); ++x) {
      const auto& c = cells[x];
      if (c.kind == internal::kSpacer) continue;
      // Hidden text comes out as spaces, so copying does not reveal it and the columns keep their
      // width.
      text::append_utf8(row, grid_->pen_of(c.pen).hidden || c.ch == 0 ? U' ' : static_cast<char32_t>(c.ch));
    }
    // A wrapped row joins the next with no newline and keeps its trailing spaces, which lie inside
    // the line. Other rows are trimmed; on a blank one npos + 1 is 0, which erases it all.
    const bool runs_on = abs != s.end_line && !s.block && grid_->wrapped(line);
    if (!runs_on) row.erase(row.find_last_not_of(' ') + 1);
    out += row;
    if (abs != s.end_line && !runs_on) out += '\n';
  }
  return out;
}

void Pane::selection_clear() { grid_->selection.reset(); }

}  // namespace jiv::vt
