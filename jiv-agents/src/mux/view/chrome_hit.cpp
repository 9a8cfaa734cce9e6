// The chrome's hit tests. Past the row lookup every step reads the sideline's
// kept rows in place.

#include "mux/view/chrome_hit.h"

#include <algorithm>

#include "mux/view/hover.h"
#include "mux/view/notice.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/sideline_table.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

using K = DisplayRow::Kind;
using proto::Command;
using proto::CommandVariant;
using proto::Value;

namespace {

// The sideline's top row: row 0, or row 1 below the tab bar while zoomed.
uint16_t top_row_of(const View& v) { return v.table_rows_on ? 1 : 0; }

}  // namespace

namespace sideline_geom {

// The border sits at w - 1, so the corner is the two columns before it: 25 and 26 for a width of
// 28. A sideline under 9 columns has no corner, and a zoomed one has none either.
bool at_density_corner(const View& v, uint16_t row, uint16_t col) {
  const uint16_t w = v.panel_w();
  return row == 0 && !v.table_rows_on && w >= 9 && (col == w - 3 || col == w - 2);
}

}  // namespace sideline_geom

namespace {

Command hit_command(CommandVariant k, std::vector<Value> fields = {}) { return Command{k, std::move(fields)}; }

// The card's identity line of `w` columns: the node label's and the PR badge's columns.
struct IdentitySpans {
  // Counted from the card's first column; unset when the label is not on the line.
  std::optional<std::pair<size_t, size_t>> node, pr;  ///< [start, end)
};

// Lays the line out from the right: the badge flush with the edge, a gap of three columns, then
// the node. With w = 27, "#123" takes [23, 27), room drops to 20 and a three-column node takes
// [17, 20).
IdentitySpans identity_spans(const proto::AgentRow& a, size_t w) {
  IdentitySpans out;
  const size_t c = a.node ? chrome::str_cols(*a.node) : 0;
  size_t room = w;
  if (a.pr) {
    const size_t p = chrome::str_cols("#" + std::to_string(*a.pr));
    // "#12345" is 6 columns and fits; "#123456" is 7 and gets no badge, so the node then ends at
    // the line's edge.
    if (p < 7 && w >= p) {
      out.pr = {w - p, w};
      room = w - p;
      // room is unsigned: without the clamp a badge leaving under three columns would wrap it to a
      // huge value and the node would seem to fit.
      if (c > 0) room = room >= 3 ? room - 3 : 0;
    }
  }
  // A node wider than the room left gets no span at all, not a shortened one.
  if (c > 0 && c <= room) out.node = {room - c, room};
  return out;
}

// The agent of a card row at `index`, and the identity line's width; none off a card.
std::optional<std::pair<const proto::AgentRow*, size_t>> card_agent(const View& v, const std::vector<DisplayRow>& rows,
                                                                    size_t index) {
  if (!v.card_layout || index >= rows.size()) return std::nullopt;
  const DisplayRow& r = rows[index];
  if (r.kind != K::AgentItem || !r.agent) return std::nullopt;
  const size_t l = sideline_paint_w(v);
  if (l == 0) return std::nullopt;
  // The last column is the border, so the identity line is one column narrower than the painted
  // width.
  return std::make_pair(r.agent, l - 1);
}

bool span_holds(const std::optional<std::pair<size_t, size_t>>& span, uint16_t col) {
  return span && col >= span->first && col < span->second;
}

// A set node span implies a.node holds a value, which makes the dereference at the end valid;
// pr_hit relies on the same for a.pr.
std::optional<std::string> node_hit(const View& v, const std::vector<DisplayRow>& rows, size_t index, uint16_t col) {
  auto card = card_agent(v, rows, index);
  if (!card) return std::nullopt;
  if (!span_holds(identity_spans(*card->first, card->second).node, col)) return std::nullopt;
  return *card->first->node;
}

std::optional<std::string> pr_hit(const View& v, const std::vector<DisplayRow>& rows, size_t index, uint16_t col) {
  auto card = card_agent(v, rows, index);
  if (!card) return std::nullopt;
  if (!span_holds(identity_spans(*card->first, card->second).pr, col)) return std::nullopt;
  // The number is appended to the base as it stands, so the base has to bring its own trailing
  // separator.
  return v.pr_link_base + std::to_string(*card->first->pr);
}

std::optional<ChromeHit> header_hit(const View& v, const std::vector<DisplayRow>& rows, size_t index, uint16_t col) {
  if (v.density != Density::Extended && !v.table_rows_on) return std::nullopt;
  if (index >= rows.size() || rows[index].kind != K::ColumnHeader) return std::nullopt;
  if (v.card_layout) return std::nullopt;
  const uint16_t w = sideline_paint_w(v);
  if (w == 0) return std::nullopt;
  // The column layout gets the width without the border; a different width would shift the rects
  // away from the painted header.
  const auto rects = worker_column_rects(v, uint16_t(w - 1));
  // Columns from the sixth on can be drawn but have no sort, so the loop stops at five.
  for (size_t k = 0; k < rects.size() && k < 5; ++k)
    if (col >= rects[k].x && col < rects[k].x + rects[k].width) return hit::SortColumn{uint8_t(k)};
  return std::nullopt;
}

// Row 0 right of the sideline: the notice swallows presses on its text, else the tab entry under the column.
std::optional<ChromeHit> tab_bar_hit(const View& v, uint16_t col) {
  if (const auto place = notice_overlay(v, v.cols())) {
    const size_t chars = chrome::code_points(place->second).size();
    if (col >= place->first && col < place->first + chars) return std::nullopt;
  }
  // Entries lie end to end from the sideline's right edge. The loop tests only each entry's right
  // end, so the caller must pass a col of at least panel_w().
  size_t at = v.panel_w();
  for (const auto& sp : tab_bar_window(v)) {
    const size_t w = tab_cols(sp.text);
    if (col < at + w) {
      switch (sp.target.kind) {
        case TabTarget::Kind::Tab: return hit::Commands{{hit_command(CommandVariant::SelectTab, {Value(sp.target.tab)})}};
        case TabTarget::Kind::NewTabButton: return hit::Commands{{hit_command(CommandVariant::NewTab)}};
        case TabTarget::Kind::Inert: return std::nullopt;
      }
    }
    at += w;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ChromeHit> row_action_in(const View& v, const std::vector<DisplayRow>& rows, size_t index);

// The order decides overlaps: the bell wins on row 0, then the sideline's top row, the tab bar,
// and last the list rows, where the finer targets come before the row's own action.
std::optional<ChromeHit> chrome_hit(const View& v, uint16_t row, uint16_t col) {
  const uint16_t cols = v.cols(), w = v.panel_w();
  if (row == 0) {
    // The label ends one column short of the right edge. The int arithmetic and the clamp keep a
    // label wider than the terminal from giving a wrapped start.
    const int from = std::max(int(cols) - int(chrome::str_cols(bell_hook::label(v))) - 1, 0);
    if (int(col) >= from && int(col) < int(cols) - 1) return hit::BellHit{};
  }
  const uint16_t p = sideline_paint_w(v);
  // Each press left of p on this row is settled here, hit or not, so it can't fall through to the
  // row lookup. While zoomed this is row 1, and row 0 goes on to the tab bar.
  if (row == top_row_of(v) && p > 0 && col < p) {
    if (col < p - 1)
      for (const auto& sp : top_row_spans(v))
        if (col >= sp.start && col < sp.start + sp.width) return hit::TopTab{sp.view};
    if (sideline_geom::at_density_corner(v, row, col)) return hit::CycleDensity{};
    return std::nullopt;
  }
  if (row == 0) return col >= w ? tab_bar_hit(v, col) : std::nullopt;

  const auto index = sideline_row_at(v, row, col);
  if (!index) return std::nullopt;
  // The kept rows, read in place: a press copies none of them.
  const auto kept = v.painted_rows_shared();
  // A reference into what kept holds, so kept has to stay in scope until the last use below.
  const std::vector<DisplayRow>& rows = kept->rows.rows;
  if (*index >= rows.size()) return std::nullopt;
  if (auto h = header_hit(v, rows, *index, col)) return h;
  // Only the menu label's columns open the menu; the rest of the row falls through to its row
  // action.
  if (rows[*index].kind == K::NewWorkspace) {
    const auto [shown, gap, right] = footer_menu_range(v, w);
    if (shown && col >= gap && col < right) return hit::SidelineMenu{row, col};
  }
  // Both labels must be tried before row_action_in, which ignores the column and would answer for
  // the whole card row.
  if (auto node = node_hit(v, rows, *index, col)) return hit::NodeLink{std::move(*node)};
  if (auto link = pr_hit(v, rows, *index, col)) return hit::PullRequest{std::move(*link)};
  return row_action_in(v, rows, *index);
}

// Takes an index into the kept rows, not a screen row; one past the end gives none.
std::optional<std::string> card_node_hit(const View& v, size_t index, uint16_t col) {
  return node_hit(v, v.painted_rows_shared()->rows.rows, index, col);
}

std::optional<std::string> card_pr_hit(const View& v, size_t index, uint16_t col) {
  return pr_hit(v, v.painted_rows_shared()->rows.rows, index, col);
}

std::optional<ChromeHit> table_header_hit(const View& v, size_t index, uint16_t col) {
  return header_hit(v, v.painted_rows_shared()->rows.rows, index, col);
}

}  // namespace jiv::client
