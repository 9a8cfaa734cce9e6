#pragma once
// Boards built straight from records for the board's tests, and a client view
// whose preferences live in the test's own tree.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/backlog_board/board_view.h"
#include "mux/view/view.h"

namespace jiv::client::backlog_board::testing {

/// Where the test view stores its preferences.
inline std::filesystem::path test_prefs() { return jiv::testing::tree() / "view" / "mux-view.json"; }

/// A view of `rows` × `cols` reading and writing the test's preferences.
inline View test_view(uint16_t rows = 40, uint16_t cols = 120) {
  return View(rows, cols, "s", LayoutView{}, test_prefs());
}

inline backlog_model::Card card(std::string id, std::string title = "t", std::string column = "Now") {
  backlog_model::Card c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.column = std::move(column);
  return c;
}

/// A cell of `column` holding `cards`, its total the number of cards unless given.
inline backlog_model::Cell cell(std::string column, std::vector<backlog_model::Card> cards, int64_t total = -1) {
  backlog_model::Cell c;
  c.column = std::move(column);
  c.total = total < 0 ? cards.size() : uint64_t(total);
  c.cards = std::move(cards);
  return c;
}

/// A lane with the six cells in the fixed order; `filled` replaces the cells it names.
inline backlog_model::Lane lane(std::string title, std::vector<backlog_model::Cell> filled = {}) {
  backlog_model::Lane l;
  l.key = title;
  l.title = std::move(title);
  for (const char* col : backlog_model::kColumns) {
    backlog_model::Cell c;
    c.column = col;
    for (auto& f : filled)
      if (f.column == col) c = f;
    l.cells.push_back(std::move(c));
  }
  return l;
}

/// A lane holding only the cells given, for bodies that read shorter.
inline backlog_model::Lane sparse_lane(std::string title, std::vector<backlog_model::Cell> cells) {
  backlog_model::Lane l;
  l.key = title;
  l.title = std::move(title);
  l.cells = std::move(cells);
  return l;
}

inline backlog_model::Board board_of(std::vector<backlog_model::Lane> lanes) {
  backlog_model::Board b;
  b.lanes = std::move(lanes);
  b.stats.flow = json_text::Json::object();
  return b;
}

/// An open board view in `v` showing `board`.
inline BoardView& open_with(View& v, backlog_model::Board board) {
  v.board = std::make_shared<BoardView>(BoardView::make(0, test_prefs(), std::chrono::steady_clock::now()));
  v.board->board = std::move(board);
  return *v.board;
}

}  // namespace jiv::client::backlog_board::testing
