#pragma once
// The text the bell tests read back from a painted grid.

#include <cstdint>
#include <string>

#include "base/text/text.h"
#include "mux/wire/records.h"

namespace jiv::client::bell::testing {

/// Columns [from, to) of row `r` as text, the right halves of wide characters
/// skipped and trailing blanks dropped.
inline std::string grid_text(const proto::Frame& g, uint16_t r, uint16_t from, uint16_t to) {
  std::string out;
  for (uint16_t c = from; c < to && c < g.cols; ++c) {
    const proto::Cell& cell = g.cells[size_t(r) * g.cols + c];
    if (!(cell.flags & proto::cell_flags::wide_spacer)) text::append_utf8(out, cell.c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace jiv::client::bell::testing
