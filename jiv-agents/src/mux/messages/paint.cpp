/*
 * Redraws the board from nothing on each call: it blanks the rows below the first, lays three
 * columns of lines side by side, writes the footer, and last puts at most one dialog on top.
 * Column builders turn the board into lines, and each panel is handed the index of the line it
 * must keep in view. The painter keeps no state of its own, and the timing function only reads the
 * board.
 */
#include "mux/messages/paint.h"

#include "mux/messages/columns.h"
#include "mux/styled/paint.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/width.h"

namespace jiv::client::messages_view {

void paint_full(const Board& b, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                std::uint16_t cols, std::uint64_t now_secs) {
  // The span must be exactly `rows` times `cols`, since the code below indexes it by that shape; a
  // mismatch paints nothing.
  if (!b.open || rows <= 1 || cells.size() != std::size_t(rows) * cols) return;
  for (std::size_t i = cols; i < cells.size(); ++i) cells[i] = proto::Cell{};
  const Widths w = column_widths(cols);
  const backlog_style::Grid g{cells, rows, cols, theme};
  // The top row and the footer are left out: 24 rows give panels 22 high, on rows 1 to 22, with
  // the footer on row 23.
  const std::size_t height = rows >= 2 ? rows - 2 : 0;
  // Each panel follows its cursor line: the row index plus the column's header lines.
  const auto tree = tree_column(b, w.tree, now_secs);
  const std::size_t tree_rows = b.tree_rows().size();
  backlog_style::paint_panel_at(g, 1, 0, w.tree, height, tree, true, b.cursors[0] + (tree.size() - tree_rows));
  const auto chats = chats_column(b, w.chats, b.marks);
  const std::size_t chat_rows = b.agent ? b.chat_rows(*b.agent, b.marks).size() : 0;
  // With no agent there are no chat rows, so all the lines count as header.
  const std::size_t chats_head = b.agent ? chats.size() - chat_rows : chats.size();
  backlog_style::paint_panel_at(g, 1, static_cast<std::uint16_t>(w.tree), w.chats, height, chats, true,
                                b.cursors[1] + chats_head);
  const auto thread = thread_lines(b, w.conversation);
  // The thread follows its last line unless one is selected. The search runs backwards, so a
  // selection of several lines is followed at its last one.
  std::size_t anchor = thread.lines.empty() ? 0 : thread.lines.size() - 1;
  for (std::size_t i = thread.lines.size(); i-- > 0;)
    if (thread.lines[i].selected) {
      anchor = i;
      break;
    }
  backlog_style::paint_panel_at(g, 1, static_cast<std::uint16_t>(w.tree + w.chats), w.conversation, height,
                                thread.lines, true, anchor);
  const std::string footer = chrome::clip(kFooter, cols > 0 ? cols - 1u : 0u);
  const auto line = backlog_style::BLine::in(backlog_style::BRole::Muted, footer);
  backlog_style::paint_bline(g, static_cast<std::uint16_t>(rows - 1), 0, cols, line, {});
  // One dialog shows over the columns: the reply, else the detail.
  const auto over = [&](const popup::Popup& p) {
    overlay_paint::draw_popup_overlay(cells, rows, cols, p, rows, cols, theme);
  };
  if (b.reply)
    std::visit([&](const auto& mode) { over(mode.popup); }, b.reply->mode);
  else if (b.detail)
    over(b.detail->popup);
}

std::optional<Instant> next_check_at(const Board& b) {
  if (!b.open || b.gather_inflight || !b.last_check) return std::nullopt;
  return *b.last_check + (b.snapshot.board ? std::chrono::seconds(5) : kRetrySpacing);
}

}  // namespace jiv::client::messages_view
