/*
 * Turns board commands into argument lists and parks them in the board's single `pending_write`
 * slot; nothing is run here. A comment takes two calls, one to open an empty input line and one to
 * queue the finished text, and both do nothing without a target node. A rank move looks for a
 * neighbour card to anchor on, and a blocked move or a missing neighbour ends in a notice, not a
 * write.
 */
#include "mux/backlog_board/actions.h"

#include <algorithm>

#include "board/backlog_write/backlog_write.h"

namespace jiv::client::backlog_board {

namespace {

void queue(BoardView& b, std::vector<std::string> argv) {
  // One write waits at a time; another is dropped without a word.
  if (b.pending_write) return;
  b.pending_write = WriteAction{std::move(argv), std::nullopt};
}

}  // namespace

std::optional<std::string> edit_target(const BoardView& b) {
  if (b.detail) return b.detail->node;
  return focused_id(b);
}

void begin_comment(View& v) {
  if (!v.board || !edit_target(*v.board)) return;
  v.board->input = std::string();
  v.board->input_is_comment = true;
  v.board->input_esc.clear();
}

void post_comment(View& v, const std::string& text) {
  if (!v.board) return;
  const auto target = edit_target(*v.board);
  if (!target) return;
  queue(*v.board, {"backlog", "note", "comment", *target, text, "--author", "user"});
}

void rank_move(View& v, std::string_view word) {
  if (!v.board || !v.board->board) return;
  BoardView& b = *v.board;
  // An entry with an empty reason doesn't block the move.
  for (const auto& u : b.board->unavailable)
    if (u.feature == "card moves" && !u.reason.empty()) {
      v.set_notice(u.reason);
      return;
    }
  const auto* card = focused_card(b);
  if (!card) return;
  // Every word besides "top" and "before" counts as "after".
  const auto move = word == "top" ? backlog_write::RankMove::Top
                    : word == "before" ? backlog_write::RankMove::Before
                                       : backlog_write::RankMove::After;
  std::optional<std::string> anchor;
  if (move != backlog_write::RankMove::Top) {
    // The lookups below have no checks of their own: they rely on `focused_card` having found a
    // card in this lane and column.
    const auto& lane = b.board->lanes[b.focus_lane];
    const backlog_model::Cell* cell = nullptr;
    for (const auto& c : lane.cells)
      if (c.column == b.layout.columns[b.focus_col]) cell = &c;
    const auto& cards = cell->cards;
    // Clamped as in `focused_card`, so the search starts from the same card: index 9 in a cell of
    // two becomes 1.
    const size_t at = std::min(b.focus_card, cards.size() - 1);
    // The nearest card of the same rank scope: both without a parent, or the same parent.
    if (move == backlog_write::RankMove::Before) {
      // Counts down from `at - 1` to 0 and doesn't run at all when `at` is 0. With parents P,
      // none, P and the card at 2, index 1 is skipped and index 0 becomes the anchor.
      for (size_t i = at; i-- > 0;)
        if (cards[i].parent == card->parent) {
          anchor = cards[i].id;
          break;
        }
    } else {
      for (size_t i = at + 1; i < cards.size(); ++i)
        if (cards[i].parent == card->parent) {
          anchor = cards[i].id;
          break;
        }
    }
    if (!anchor) {
      v.set_notice(std::string("no card ") + (move == backlog_write::RankMove::Before ? "above" : "below") +
                   " in the same rank scope; T pins it to the top");
      return;
    }
  }
  auto argv = backlog_write::rank_argv(card->id, move, anchor);
  if (!argv) {
    v.set_notice(argv.error());
    return;
  }
  queue(b, std::move(*argv));
}

}  // namespace jiv::client::backlog_board
