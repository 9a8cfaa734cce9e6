/*
 * Works out where the notice starts on the top row and how much of its text fits left of the bell
 * label, as a pair that the painter then writes in inverse video, doing nothing when the pair is
 * empty.
 */
#include "mux/view/notice.h"

#include <algorithm>

#include "base/text/text.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

NoticePlace notice_overlay(const View& v, uint16_t right_limit) {
  if (!v.notice()) return std::nullopt;
  // The notice ends left of the bell button and its gap.
  const int bell_w = static_cast<int>(chrome::str_cols(bell_hook::label(v)));
  const int right = std::max(0, std::min<int>(int(v.cols()) - (bell_w + 1), right_limit));
  std::string fitted = chrome::fit_ellipsis(*v.notice(), static_cast<size_t>(std::max(right - 1, 0)));
  const int w = static_cast<int>(chrome::str_cols(fitted));
  // One column stays blank at the right: with `right` at 80 and ten columns of text it starts at
  // 69 and ends at 78.
  return std::make_pair(static_cast<uint16_t>(std::max(right - (w + 1), 0)), std::move(fitted));
}

void paint_notice_overlay(proto::Frame& grid, uint16_t limit, const NoticePlace& place) {
  if (!place || grid.rows == 0) return;
  const uint16_t stop = std::min(limit, grid.cols);
  uint16_t col = place->first;
  const std::string& t = place->second;
  for (size_t i = 0; i < t.size() && col < stop; ++col) {
    const auto cp = text::decode_lenient(t, i);
    i += cp.len;
    proto::Cell& cell = grid.cells[col];
    cell = proto::Cell{};
    cell.c = chrome::safe_char(cp.cp);
    cell.flags = proto::cell_flags::inverse;
  }
}

}  // namespace jiv::client
