/*
 * Turns the open board into styled lines cut to a given width, and into the popups for filters,
 * columns and keys. A caller builds a key, then calls board_body_cached or detail_lines_cached; on
 * a new key these draw the lines, keep them in a memo on the view, and return only whether a line
 * is selected and which one. The kanban body shows a summary, errors and lanes, and picks stacked
 * or side by side columns by width. Nothing here changes the query, the cursor or the board; only
 * the two memos are written, through a const view.
 */
#include "mux/backlog_board/render.h"

#include <algorithm>

#include <fmt/format.h>

#include "mux/backlog_board/node_detail.h"
#include "mux/backlog_board/panes.h"
#include "mux/view/width.h"

namespace jiv::client::backlog_board {

namespace {

using backlog_model::Board;
using backlog_model::Cell;
using backlog_model::Lane;
using backlog_style::BRole;
using backlog_style::BSeg;

// Gives null when the lane has no such column, which callers take as "skip it". The pointer leads
// into the lane, so it is good only as long as the board it came from.
const Cell* lane_cell(const Lane& lane, std::string_view column) {
  for (const auto& c : lane.cells)
    if (c.column == column) return &c;
  return nullptr;
}

// "5/7" while the cell shows fewer cards than its total, else the total.
std::string count_text(const Cell& c) {
  if (c.cards.size() < c.total) return fmt::format("{}/{}", c.cards.size(), c.total);
  return fmt::format("{}", c.total);
}

// A missing, negative, fractional or text value counts as 0, so an odd flow report lowers a number
// instead of raising an exception.
uint64_t unsigned_or_zero(const json_text::Json* v) {
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

// Null in gives null out, so lookups can be nested without a check at each level: a missing
// "cycle" makes the "median_days" lookup inside it null too.
const json_text::Json* member(const json_text::Json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Only an explicit false in "available" gives the short form; {"available":false} without a reason
// reads "flow: unavailable". Otherwise each part falls back by itself. A last week with code 3 and
// doc 1, a median of 2.5 and a count of 2 gives "4 shipped this week · cycle 2.5d median · 2 open
// PRs".
std::string flow_part(const json_text::Json& flow) {
  const auto* available = member(&flow, "available");
  if (available && available->is_boolean() && !available->get<bool>()) {
    const auto* reason = member(&flow, "reason");
    return fmt::format("flow: {}", reason && reason->is_string() ? reason->get<std::string>() : "unavailable");
  }
  uint64_t shipped = 0;
  // Only the last entry of the weeks is counted, so the list has to run from old to new.
  if (const auto* weeks = member(member(&flow, "deliveries"), "weeks"); weeks && weeks->is_array() && !weeks->empty())
    shipped = unsigned_or_zero(member(&weeks->back(), "code")) + unsigned_or_zero(member(&weeks->back(), "doc"));
  const auto* median = member(member(&flow, "cycle"), "median_days");
  const std::string cycle =
      median && median->is_number() ? fmt::format("cycle {:.1f}d median", median->get<double>()) : "cycle n/a";
  const uint64_t prs = unsigned_or_zero(member(member(&flow, "open_prs"), "count"));
  return fmt::format("{} shipped this week · {} · {} open PRs", shipped, cycle, prs);
}

std::string summary_line(const Board& board) {
  std::string out;
  for (const auto& t : board.stats.totals) {
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {}", t.column, t.total);
  }
  // The done count is the sum of each lane's last cell, found by position and not by name. It
  // holds only while the done column is the last cell of every lane.
  uint64_t done = 0;
  for (const auto& lane : board.lanes)
    if (!lane.cells.empty()) done += lane.cells.back().total;
  out += fmt::format(" · Done {}", done);
  out += " │ ";
  out += flow_part(board.stats.flow);
  return out;
}

BLine muted(std::string text) { return BLine::in(BRole::Muted, std::move(text)); }

// Lists only the columns in the layout that this lane has, in layout order. For a lane that is not
// focused this line is all the reader sees, so the counts belong here.
BLine lane_header(const BoardView& b, const Lane& lane, bool focused, size_t width) {
  std::vector<BSeg> segs{{focused ? "▾ " : "▸ ", BRole::Plain}, {lane.title, BRole::Strong}};
  for (const auto& col : b.layout.columns)
    if (const Cell* c = lane_cell(lane, col))
      segs.push_back({fmt::format("  {} {}", col, count_text(*c)), BRole::Muted});
  return BLine::of(segs).trunc(width);
}

// A lane may lack some layout columns, so a block's place among the blocks can differ from its
// place in the layout. layout_index keeps the latter, which is what the cursor's column is
// compared with.
struct Block {
  size_t layout_index;
  const Cell* cell;
};

std::vector<Block> blocks_of(const BoardView& b, const Lane& lane) {
  std::vector<Block> out;
  for (size_t i = 0; i < b.layout.columns.size(); ++i)
    if (const Cell* c = lane_cell(lane, b.layout.columns[i])) out.push_back({i, c});
  return out;
}

// Subtraction that stops at 0. With unsigned sizes a plain minus would wrap to a huge width on a
// narrow screen.
size_t sat(size_t a, size_t b) { return a > b ? a - b : 0; }

// The narrow layout: each column's header, cards and "more" line, stacked.
void narrow_columns(const BoardView& b, size_t l, const Lane& lane, size_t width, std::vector<BLine>& out,
                    BodyResult& res) {
  for (const Block& blk : blocks_of(b, lane)) {
    const Cell& c = *blk.cell;
    // The header's index in the whole output, taken before it is added. With the header at 4 and
    // the cursor on card 2, the selected line is 4 + 1 + 2 = 7. A cursor past the last card is
    // held to the last one, and an empty cell reports no selection.
    const size_t header = out.size();
    out.push_back(BLine::of({{c.column, BRole::Strong}, {"  " + count_text(c), BRole::Muted}}).trunc(width));
    for (size_t k = 0; k < c.cards.size(); ++k) out.push_back(card_line(b, l, c.column, k, width));
    if (c.cards.size() < c.total) out.push_back(muted(fmt::format("+{} more", c.total - c.cards.size())));
    if (l == b.focus_lane && blk.layout_index == b.focus_col && !c.cards.empty())
      res = {true, header + 1 + std::min(b.focus_card, c.cards.size() - 1)};
  }
}

// The wide layout: the blocks side by side, the focused one wider.
void wide_columns(const BoardView& b, size_t l, const Lane& lane, size_t width, std::vector<BLine>& out,
                  BodyResult& res) {
  const auto blocks = blocks_of(b, lane);
  const size_t n = blocks.size();
  if (n == 0) return;
  // f is the share set by focus_pct and m is what each other block gets after one gap column per
  // neighbour. Width 100, 50 percent and three blocks give f = 50 and m = (100 - 2 - 50) / 2 = 24.
  size_t f = std::max<size_t>(size_t(b.layout.focus_pct) * width / 100, 12);
  size_t m = 0;
  if (n > 1) {
    m = sat(sat(width, n - 1), f) / (n - 1);
    // When the others would fall under 12, f gives way: each of them is reserved 12 columns and a
    // gap, hence 13. Width 100 with five blocks first gives m = 11, then f = 100 - 52 = 48 and m =
    // 12. With nine blocks f stops at its own minimum of 12 and m ends at 10, so 12 is not
    // guaranteed.
    if (m < 12) {
      f = std::max<size_t>(sat(width, 13 * (n - 1)), 12);
      m = sat(sat(width, n - 1), f) / (n - 1);
    }
  }
  // Blocks are built as separate stacks first, because the output needs one line per screen row
  // across all of them.
  std::vector<std::vector<BLine>> cols;
  std::vector<size_t> widths;
  for (size_t i = 0; i < n; ++i) {
    const Cell& c = *blocks[i].cell;
    const size_t w = i == b.focus_col ? f : m;
    std::vector<BLine> lines;
    lines.push_back(BLine::of({{c.column, BRole::Strong}, {" " + count_text(c), BRole::Muted}}));
    for (size_t k = 0; k < c.cards.size(); ++k) lines.push_back(card_line(b, l, c.column, k, w));
    if (c.cards.size() < c.total) lines.push_back(muted(fmt::format("+{} more", c.total - c.cards.size())));
    cols.push_back(std::move(lines));
    widths.push_back(w);
  }
  size_t tallest = 0;
  for (const auto& c : cols) tallest = std::max(tallest, c.size());
  const size_t first = out.size();
  for (size_t r = 0; r < tallest; ++r) {
    BLine row;
    for (size_t i = 0; i < n; ++i) {
      // A block shorter than the tallest adds an empty piece, still padded to its width so that
      // the blocks to its right stay aligned.
      BLine piece = r < cols[i].size() ? cols[i][r].trunc(widths[i]) : BLine{};
      // One selected card marks the whole screen row as selected, including the cards beside it.
      if (piece.selected) row.selected = true;
      row.push_line(piece.pad_to(widths[i]));
      row.push_line(BLine::plain(" "));
    }
    // Every block is followed by a gap, the last one too, so widths of 50, 24 and 24 make 101
    // columns. The cut to 100 removes that final gap.
    out.push_back(row.trunc(width));
  }
  // All blocks share the header row at first, so the selected line is counted from there, with the
  // cursor held to the last card as in the narrow layout.
  for (const Block& blk : blocks)
    if (l == b.focus_lane && blk.layout_index == b.focus_col && !blk.cell->cards.empty())
      res = {true, first + 1 + std::min(b.focus_card, blk.cell->cards.size() - 1)};
}

void kanban_lines(const BoardView& b, size_t width, std::vector<BLine>& out, BodyResult& res) {
  // Before the first board there is nothing to lay out: the errors are shown, or the reading text
  // when there are none. No selection is reported.
  if (!b.board) {
    for (const auto& e : b.errors) out.push_back(muted("! " + e));
    if (b.errors.empty()) out.push_back(BLine::plain("reading board..."));
    return;
  }
  const Board& board = *b.board;
  out.push_back(muted(chrome::clip(summary_line(board), width)));
  for (const auto& e : b.errors) out.push_back(muted("! " + e));
  // Adds the totals of all cells, including columns the layout leaves out and cards that are
  // counted but not listed. The "no cards match" line therefore means an empty result and not
  // merely hidden columns.
  uint64_t total = 0;
  for (const auto& lane : board.lanes)
    for (const auto& c : lane.cells) total += c.total;
  if (total == 0) out.push_back(muted(b.query.q ? "no cards match: " + *b.query.q : "no cards match"));
  // A single lane is drawn without header or rule, whatever the lane cursor says. With several
  // lanes each gets a header and a rule, but only the focused one is opened.
  const bool many = board.lanes.size() > 1;
  for (size_t l = 0; l < board.lanes.size(); ++l) {
    const Lane& lane = board.lanes[l];
    const bool focused = l == b.focus_lane;
    if (many) {
      out.push_back(lane_header(b, lane, focused, width));
      std::string rule;
      // The rule character takes several bytes in UTF-8, so it is appended once per column instead
      // of filling a string with one char.
      for (size_t i = 0; i < width; ++i) rule += "─";
      out.push_back(muted(std::move(rule)));
      if (!focused) continue;
    }
    if (width < 90)
      narrow_columns(b, l, lane, width, out, res);
    else
      wide_columns(b, l, lane, width, out, res);
  }
}

std::string joined(const QueryState& q, std::string_view key) {
  auto it = q.facets.find(std::string(key));
  if (it == q.facets.end()) return {};
  std::string out;
  for (const auto& v : it->second) {
    if (!out.empty()) out += ",";
    out += v;
  }
  return out;
}

std::string joined_or_any(const QueryState& q, std::string_view key) {
  // A facet that is present but holds no values gives an empty text, while an absent one gives
  // "any". The filter bar relies on this difference.
  return q.facets.count(std::string(key)) ? joined(q, key) : "any";
}

}  // namespace

// Holds what the drawn body depends on. The cards themselves are not compared: board_epoch stands
// for them, so it has to rise when the board changes. Anything new that the drawing reads must be
// added here, or old lines stay on screen. The values are given by position and must follow the
// field order of BodyKey.
BodyKey body_key(const BoardView& b, size_t width) {
  return BodyKey{b.layout.columns, b.layout.focus_pct, b.query.q,       b.board_epoch, b.focus_lane,
                 b.focus_col,      b.focus_card,       width,           b.errors.size(), b.query.list};
}

// The key is trusted as given, so its width must be the same as the width passed beside it. On a
// hit nothing is drawn, and the lines of the last build stay in the memo.
BodyResult board_body_cached(const BoardView& b, const BodyKey& key, size_t width) {
  if (b.body_memo && b.body_memo->key == key) return b.body_memo->result;
  BodyMemo memo;
  memo.key = key;
  // Counts builds over the life of the view's memo, carried from the old memo to the new one; a
  // cache hit leaves it unchanged.
  memo.builds = b.body_memo ? b.body_memo->builds + 1 : 1;
  if (b.query.list) {
    auto [lines, sel] = backlog_panes::list_lines(b, width);
    memo.lines = std::move(lines);
    if (sel) memo.result = {true, *sel};
  } else {
    kanban_lines(b, width, memo.lines, memo.result);
  }
  b.body_memo = std::move(memo);
  return b.body_memo->result;
}

// Works like the body cache. Neither has_card, node nor width is compared here, so the key must
// differ whenever one of them does. Without a card or a node the pane holds one line of text and
// reports no selection.
BodyResult detail_lines_cached(const BoardView& b, const DetailKey& key, bool has_card,
                               const std::optional<std::string>& node, size_t width) {
  if (b.detail_memo && b.detail_memo->key == key) return b.detail_memo->result;
  DetailMemo memo;
  memo.key = key;
  if (!has_card || !node) {
    memo.lines.push_back(muted("no card under the cursor"));
  } else {
    // A row is marked in the pane only while the detail is open; otherwise the node is drawn
    // without a cursor.
    auto [lines, sel] = node_detail::pane_lines(b, *node, b.detail ? std::optional<size_t>(b.detail->sel) : std::nullopt,
                                                width);
    memo.lines = std::move(lines);
    if (sel) memo.result = {true, *sel};
  }
  b.detail_memo = std::move(memo);
  return b.detail_memo->result;
}

BLine card_line(const BoardView& b, size_t lane, const std::string& column, size_t index, size_t width) {
  // A lane, column or index that the current board does not have gives an empty line, so a stale
  // position cannot read past the end.
  if (!b.board || lane >= b.board->lanes.size()) return {};
  const Cell* c = lane_cell(b.board->lanes[lane], column);
  if (!c || index >= c->cards.size()) return {};
  const auto& card = c->cards[index];
  // The cursor holds a column index while the caller passes a name, so the name is looked up in
  // the layout, after a bounds check on the index.
  const bool selected = lane == b.focus_lane && b.focus_col < b.layout.columns.size() &&
                        b.layout.columns[b.focus_col] == column && index == b.focus_card;
  std::string marks = selected ? "▸" : " ";
  // There is one place for the state mark and claimed wins, so a card both claimed and blocked
  // shows only "●".
  marks += card.claimed ? "●" : card.blocked ? "⊘" : " ";
  marks += " ";
  BLine line = BLine::of({{marks, BRole::Plain}, {card.id, BRole::Accent}, {" " + card.title, BRole::Plain}});
  line.selected = selected;
  return line.trunc(width);
}

std::vector<BLine> filter_bar_lines(const BoardView& b, const Board& board, size_t width) {
  const QueryState& q = b.query;
  std::vector<std::pair<std::string, std::string>> pills{
      {"Search", q.q ? *q.q : "any"},
      {"Status", joined_or_any(q, "status")},
      {"Type", joined_or_any(q, "type")},
      {"Priority", joined_or_any(q, "priority")},
      {"Milestone", joined_or_any(q, "epic")},
      {"Labels", board.facets.tags.empty() ? "none on any node" : joined_or_any(q, "tag")},
  };
  // Project and lead are hidden together only when both facets are present with empty values. If
  // either is absent, both pills are shown, and the absent one reads "any".
  const bool both_blank =
      q.facets.count("project") && q.facets.count("lead") && joined(q, "project").empty() && joined(q, "lead").empty();
  if (!both_blank) {
    pills.emplace_back("Project", joined_or_any(q, "project"));
    pills.emplace_back("Lead", joined_or_any(q, "lead"));
  }
  std::vector<BLine> out;
  BLine line;
  size_t used = 0;
  bool first = true;
  for (const auto& [label, value] : pills) {
    // Measured in screen columns and not bytes; the 2 is for the ": " after the label.
    const size_t pw = chrome::str_cols(label) + chrome::str_cols(value) + 2;
    if (!first) {
      // The 3 is the separator's width. "Search: any" and "Status: any" take 11 each, so at width
      // 20 the sum 11 + 3 + 11 = 25 starts a new line, without a separator. A pill wider than the
      // screen still gets its own line and is cut there.
      if (used + 3 + pw > width) {
        out.push_back(line.trunc(width));
        line = BLine{};
        used = 0;
      } else {
        line.push_line(BLine::plain(" │ "));
        used += 3;
      }
    }
    line.push_line(BLine::of({{label + ": ", BRole::Muted}, {value, BRole::Plain}}));
    used += pw;
    first = false;
  }
  out.push_back(line.trunc(width));
  return out;
}

popup::PopupRow pick_row(std::string label) { return popup::Item{true, " ", std::move(label), ""}; }

std::optional<popup::Popup> facet_popup(const BoardView& b) {
  // Shown only with a board loaded, since the facets and their values are read from it.
  if (!b.facet_popup || !b.board) return std::nullopt;
  const FacetPopup& fp = *b.facet_popup;
  std::vector<popup::PopupRow> rows{popup::Header{"filter"}, popup::Separator{}};
  std::string title, footer;
  size_t selection = 0;
  if (fp.level == FacetPopup::Level::Facets) {
    for (const auto& [index, key] : visible_facets(*b.board))
      rows.push_back(pick_row(fmt::format("{}: {}", key, joined_or_any(b.query, key))));
    title = "backlog filters";
    footer = "enter pick · x reset · esc close";
    selection = fp.facet_cursor;
  } else {
    const std::string key(facet_key(fp.facet));
    rows.push_back(popup::Header{key});
    rows.push_back(popup::Separator{});
    rows.push_back(pick_row("any"));
    const auto it = b.query.facets.find(key);
    for (const auto& [label, value] : facet_values(*b.board, fp.facet)) {
      // The tick compares the stored value and not the label, as the two may differ.
      const bool on = it != b.query.facets.end() &&
                      std::find(it->second.begin(), it->second.end(), value) != it->second.end();
      rows.push_back(pick_row((on ? "[x] " : "[ ] ") + label));
    }
    title = "filter: " + key;
    footer = "space toggle - enter done - esc back";
    selection = fp.value_cursor;
  }
  popup::Popup p(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}});
  p.chrome.title = std::move(title);
  p.chrome.footer = std::move(footer);
  p.selection = selection;
  return p;
}

std::optional<popup::Popup> colpick_popup(const BoardView& b) {
  if (!b.colpick || !b.board) return std::nullopt;
  // The first lane stands for all lanes in this list: its cells decide which layout columns get
  // "*" and which further columns are offered.
  const Lane* first = b.board->lanes.empty() ? nullptr : &b.board->lanes.front();
  std::vector<popup::PopupRow> rows{popup::Header{"columns"}, popup::Separator{}};
  for (size_t i = 0; i < b.layout.columns.size(); ++i) {
    const std::string& col = b.layout.columns[i];
    const bool shown = first && lane_cell(*first, col);
    rows.push_back(popup::Item{true, shown ? "*" : "o", i == b.focus_col ? col + "  (focus)" : col, ""});
  }
  // Columns outside the layout follow after those in it, so the upper rows keep the board's order
  // from left to right.
  if (first)
    for (const auto& cell : first->cells)
      if (std::find(b.layout.columns.begin(), b.layout.columns.end(), cell.column) == b.layout.columns.end())
        rows.push_back(popup::Item{true, "o", cell.column, ""});
  popup::Popup p(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}});
  p.chrome.title = "board columns";
  p.chrome.footer = fmt::format("enter show/hide - h/l order - +/- focus {}% - esc close", b.layout.focus_pct);
  p.selection = *b.colpick;
  return p;
}

popup::Popup board_keys_popup() {
  std::vector<popup::PopupRow> rows;
  // Adds to rows by reference, so every section must be written before rows is moved into the
  // popup.
  const auto section = [&rows](const char* name, std::initializer_list<const char*> lines) {
    rows.push_back(popup::Header{name});
    rows.push_back(popup::Separator{});
    for (const char* l : lines) rows.push_back(pick_row(l));
  };
  section("read", {"hjkl move - [ ] lane - L lanes", "/ find - f filter - r re-read", "x reset filters",
                   "Tab list/kanban - space toggle (in f)", "enter node detail - F full screen",
                   "y copy id - Y copy session command (in detail)", "c comment on the detail's node"});
  section("layout", {"c columns (show, order, focus width)"});
  section("write", {"b blueprint - t target - A ask the lead", "T top rank - K before - J after"});
  popup::Popup p(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}});
  p.chrome.title = "backlog keys";
  p.chrome.footer = "esc close";
  return p;
}

}  // namespace jiv::client::backlog_board
