#include "mux/input/mouse_boards.h"

#include <algorithm>

#include "mux/bell/panel.h"
#include "mux/input/chrome_actions.h"
#include "mux/input/internal/mouse_event.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/hover.h"
#include "mux/view/view.h"
#include "mux/view/view_modals.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {


MouseOutcome outcome_of(std::optional<std::string> error) {
  if (error) return MouseOutcome{MouseOutcome::Kind::Error, std::move(*error)};
  return {};
}

// A board takes the pointer: no pane focus follows it and no sideline row is hovered.
void leave_hover(View& v) {
  v.hover.focus_target.reset();
  v.side.hovered_row.reset();
}

// A left press on the top row: inside the bell button's columns [from, to) the
// bell, else one of the sideline's tabs.
MouseOutcome top_row_press(View& v, DispatchIo& io, int from, int to, const proto::MouseEvent& e) {
  if (e.col >= from && e.col < to) return outcome_of(apply_hit(v, io, hit::BellHit{}));
  for (const auto& sp : sideline_geom::top_row_spans(v))
    if (e.col >= sp.start && e.col < sp.start + sp.width) return outcome_of(apply_hit(v, io, hit::TopTab{sp.view}));
  return {};
}

// The messages board places the bell by the width of the label it painted.
MouseOutcome top_row_press(View& v, DispatchIo& io, std::string_view bell_label, const proto::MouseEvent& e) {
  const int cols = v.cols(), w = static_cast<int>(chrome::str_cols(bell_label));
  return top_row_press(v, io, std::max(cols - (w + 1), 0), std::max(cols - 1, 0), e);
}

// The first list line shown: the list scrolls just enough to keep line `keep` on screen.
long first_shown(size_t lines, long keep, long height) {
  const long n = std::max<long>(static_cast<long>(lines), 1);
  if (n <= height) return 0;
  return std::min(std::max(keep - (height - 1), 0L), n - height);
}

}  // namespace

namespace messages_view {

namespace {

// The item of a list row of the agents or chats column, when one is painted there.
std::optional<size_t> list_item(size_t lines, std::optional<size_t> rows, size_t selected, long height, uint16_t row) {
  // With no list (no agent selected) every line is a header line and nothing is hit.
  const size_t k = rows.value_or(0);
  const long h = rows ? std::max<long>(static_cast<long>(lines) - static_cast<long>(k), 0) : static_cast<long>(lines);
  const long top = first_shown(lines, static_cast<long>(selected) + h, height);
  const long item = top + row - 1 - h;
  if (item < 0 || static_cast<size_t>(item) >= k) return std::nullopt;
  return static_cast<size_t>(item);
}

std::optional<size_t> thread_item(const BoardPicture& pic, long height, uint16_t row) {
  const size_t n = pic.thread.size();
  long last = static_cast<long>(n) - 1;
  for (size_t i = 0; i < n; ++i)
    if (pic.thread[i].highlight) last = static_cast<long>(i);
  const long line = first_shown(n, last, height) + row - 1;
  if (line < 0 || static_cast<size_t>(line) >= n) return std::nullopt;
  const auto m = pic.thread[static_cast<size_t>(line)].message;
  if (!m || *m >= pic.message_ids.size()) return std::nullopt;
  return m;
}

void header_press(MessagesBoard& b, const BoardPicture& pic, BoardDoors& doors, const Columns& cw, uint16_t col) {
  if (b.column == 0) {
    if (col >= 2 && col < 5) b.agents_filter = 0, b.selected[0] = 0;
    if (col >= 10 && col < 20) b.agents_filter = 1, b.selected[0] = 0;
    return;
  }
  if (b.column == 1) {
    const int c = col - cw.w1;
    const std::optional<uint8_t> filter = c < 5               ? std::optional<uint8_t>(0)
                                          : c >= 7 && c < 13  ? std::optional<uint8_t>(1)
                                          : c >= 15 && c < 22 ? std::optional<uint8_t>(2)
                                                              : std::nullopt;
    if (filter) b.chats_filter = *filter, b.selected[1] = 0;
    return;
  }
  // The marker's place is counted in display columns, as the title is painted,
  // so a wide or accented title still lines up with its "[i]".
  const int c = col - (cw.w1 + cw.w2);
  const size_t at = pic.thread_title.find("  [i]");
  const int p = static_cast<int>(chrome::str_cols(std::string_view(pic.thread_title).substr(0, at)));
  if (c < p || (c >= p + 2 && c < p + 5)) {
    if (doors.open_detail) doors.open_detail(b);
  } else if (c >= p + 7 && c < p + 10) {
    if (doors.open_chat_popup) doors.open_chat_popup(b);
  }
}

}  // namespace

Columns columns(uint16_t cols) {
  const uint16_t m = cols >= 60 ? cols / 4 : 14;
  Columns c;
  c.w1 = std::min<uint16_t>(cols / 2, m);
  c.w2 = std::min<uint16_t>((cols - c.w1) / 2, m);
  c.w3 = cols - c.w1 - c.w2;
  return c;
}

MouseOutcome mouse(View& v, DispatchIo& io, MessagesBoard& b, const BoardPicture& pic, BoardDoors& doors,
                   const proto::MouseEvent& e) {
  leave_hover(v);
  if (!is_event(e, MouseK::Press)) return {};
  b.keys_to_board = true;
  if (e.row == 0) return top_row_press(v, io, pic.bell_label, e);
  if (pic.detail) {
    if (!pic.detail->contains(e.row, e.col) && doors.close_detail) doors.close_detail(b);
    return {};
  }
  if (pic.second_layer) return {};
  const Columns cw = columns(v.cols());
  b.column = e.col < cw.w1 ? 0 : e.col < cw.w1 + cw.w2 ? 1 : 2;
  if (e.row == 1) {
    header_press(b, pic, doors, cw, e.col);
    return {};
  }
  if (e.row == 2 && b.column == 0 && b.agents_filter == 0) {
    // The label's length in characters (its "·" is one), as the offsets count it.
    const std::string_view label = b.sort_by_last ? "Agents · last" : "Agents · a-z";
    const size_t n = static_cast<size_t>(std::count_if(
        label.begin(), label.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (e.col < n)
      b.agents_section = 0;
    else if (e.col >= n + 3 && e.col < n + 10)
      b.agents_section = 1;
    return {};
  }
  const long rows = v.rows();
  if (b.column == 2) {
    const auto item = thread_item(pic, std::max(rows - 2, 0L), e.row);
    if (!item) return {};
    b.selected[2] = *item;
    if (!pic.message_ids[*item].empty() && doors.copy_value) doors.copy_value(pic.message_ids[*item]);
    return {};
  }
  const auto item = b.column == 0
                        ? list_item(pic.tree_lines, pic.tree_rows, b.selected[0], std::max(rows - 2, 0L), e.row)
                        : list_item(pic.chats_lines, pic.chat_rows, b.selected[1], std::max(rows - 2, 0L), e.row);
  if (!item) return {};
  // A second click on the selected item activates it.
  if (*item == b.selected[b.column]) return outcome_of(doors.act ? doors.act(b, b.column) : std::nullopt);
  b.selected[b.column] = *item;
  return {};
}

}  // namespace messages_view

namespace boards {

MouseOutcome org_full(View& v, BoardHandlers& h, const proto::MouseEvent& e) {
  leave_hover(v);
  return outcome_of(h.org_mouse ? h.org_mouse(e) : std::nullopt);
}

MouseOutcome org_in_sideline(View& v, DispatchIo& io, BoardHandlers& h, const proto::MouseEvent& e) {
  leave_hover(v);
  if (e.row > 0) {
    // The board is painted from the sideline's second row.
    proto::MouseEvent moved = e;
    moved.row = static_cast<uint16_t>(e.row - 1);
    return outcome_of(h.org_mouse ? h.org_mouse(moved) : std::nullopt);
  }
  if (!is_event(e, MouseK::Press)) return {};
  const auto [from, to] = bell::button_range(v.bell, bell::questions_of(v), v.cols());
  return top_row_press(v, io, from, to, e);
}

void backlog_link_click(const View& v, BoardHandlers& h, bool full, const proto::MouseEvent& e) {
  if (full && active_overlay_layout(v)) return;
  if (!h.backlog_plain || !h.backlog_plain()) return;
  if (!h.link_at || !h.open_link) return;
  if (auto link = h.link_at(e.row, e.col)) h.open_link(*link);
}

}  // namespace boards

}  // namespace jiv::client
