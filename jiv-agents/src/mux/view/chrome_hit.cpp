// The chrome's hit tests. The sideline rows are built once per press and every
// step reads that one list: a press costs one row build whatever it hits.

#include "mux/view/chrome_hit.h"

#include <algorithm>
#include <array>

#include "mux/view/hover.h"
#include "mux/view/notice.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/widget.h"
#include "mux/view/width.h"

namespace jiv::client {

using K = DisplayRow::Kind;
using proto::Command;
using proto::CommandVariant;
using proto::Value;

namespace {

// No bell button is drawn yet, so its label is empty and the button covers no column.
constexpr uint16_t kBellLabelCols = 0;

// The first sideline list row: the top row is row 0, or row 1 below the tab bar while zoomed.
uint16_t top_row_of(const View& v) { return v.table_rows_on ? 1 : 0; }

}  // namespace

namespace sideline_geom {

uint16_t paint_w(const View& v) { return v.table_rows_on ? v.cols() : v.panel_w(); }

std::vector<TopSpan> top_row_spans(const View& v) {
  const bool long_labels = paint_w(v) >= 31;
  const int a = long_labels ? 6 : 1, m = long_labels ? 8 : 1;  // "Agents" / "Messages", or "A" / "M"
  const int p = v.panel_w();
  int r = 0;
  if (v.table_rows_on) r = std::max(int(v.cols()) - 1, 0);
  else if (v.sideline_shown) r = p > 0 ? p - 1 : 0;
  // Zoomed, the tabs stay where the normal panel has them, clear of the density corner.
  if (v.sideline_shown && p - 1 >= 8) r = std::min(r, p - 3);
  const int s = std::max(1, r - (a + m + 4));
  return {TopSpan{uint16_t(s), uint16_t(a), 0}, TopSpan{uint16_t(s + a + 3), uint16_t(m), 1}};
}

std::vector<ColumnRect> worker_column_rects(const View& v, uint16_t w) {
  using C = widget::Constraint;
  std::vector<C> cols;
  if (v.card_layout) {
    cols = {{C::Kind::Length, 2}, {C::Kind::Min, 8}};
  } else if (w >= 64 && (v.density == Density::Extended || v.table_rows_on)) {
    cols = {{C::Kind::Length, 5}, {C::Kind::Min, uint16_t(22 + std::min((w - 56) / 4, 18))}, {C::Kind::Fill, 3},
            {C::Kind::Length, 6}, {C::Kind::Length, 6}, {C::Kind::Length, 7}, {C::Kind::Length, 4}};
  } else {
    cols = {{C::Kind::Length, 5}, {C::Kind::Min, uint16_t(22 + std::min(std::max(int(w) - 43, 0) / 4, 18))},
            {C::Kind::Fill, 3}, {C::Kind::Length, 6}, {C::Kind::Length, 6}};
  }
  const std::vector<uint16_t> widths = widget::solve(cols, w, 1);
  std::vector<ColumnRect> out;
  out.reserve(widths.size());
  uint32_t x = 0;
  for (uint16_t cw : widths) {
    out.push_back({uint16_t(std::min<uint32_t>(x, w)), cw});
    x += cw + 1u;
  }
  return out;
}

FooterMenu footer_menu_range(uint16_t w) {
  // "+ new workspace" and "menu" need the row to hold both with two spaces between.
  const int l = std::max(int(w) - 1, 0);
  constexpr int kLeft = 15, kRight = 4;
  if (l < kLeft + kRight + 2) return {};
  return {true, uint16_t(l - kRight), uint16_t(l)};
}

std::optional<size_t> pinned_footer_row_index(const View& v, uint16_t y, uint16_t first_list_row, size_t row_count,
                                              const std::vector<DisplayRow>& rows);

std::optional<size_t> pinned_footer_row_index(const View& v, uint16_t y, uint16_t first_list_row, size_t row_count) {
  return pinned_footer_row_index(v, y, first_list_row, row_count, v.painted_rows());
}

// No org block is drawn yet, so it takes no rows below the list.
std::optional<size_t> pinned_footer_row_index(const View& v, uint16_t y, uint16_t first_list_row, size_t row_count,
                                              const std::vector<DisplayRow>& rows) {
  const int h = v.table_rows_on ? int(v.rows()) - 1 : int(v.rows());
  const int b = v.bottom_row_is_chrome() ? 1 : 0;
  constexpr int e = 0;
  int n = std::max(h - e, 0);
  n = b >= n ? 0 : n - b - 1;
  if (size_t(n) >= row_count || y < first_list_row || n <= 1 || int(y) != std::max(int(v.rows()) - e - 1, 0))
    return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == K::NewWorkspace) return i;
  return std::nullopt;
}

namespace {

// The row index a list position shows, from rows already built.
std::optional<size_t> row_index_at(const View& v, uint16_t y, uint16_t x, const std::vector<DisplayRow>& rows) {
  if (v.sideline_view != SidelineView::Agents) return std::nullopt;
  const uint16_t w = paint_w(v);
  if (w == 0 || x >= w - 1) return std::nullopt;
  const uint16_t first = top_row_of(v) + 1;
  if (y < first) return std::nullopt;
  if (v.rows() >= 7 && y == v.rows() - 1 && v.bottom_row_is_chrome()) return std::nullopt;
  if (auto pinned = pinned_footer_row_index(v, y, first, rows.size(), rows)) return pinned;
  const size_t i = v.scroll_offset + (y - first);
  if (i < rows.size()) return i;
  return std::nullopt;
}

}  // namespace

std::optional<size_t> sideline_row_at(const View& v, uint16_t y, uint16_t x) {
  return row_index_at(v, y, x, v.painted_rows());
}

bool at_density_corner(const View& v, uint16_t row, uint16_t col) {
  const uint16_t w = v.panel_w();
  return row == 0 && !v.table_rows_on && w >= 9 && (col == w - 3 || col == w - 2);
}

}  // namespace sideline_geom

namespace {

using sideline_geom::paint_w;

Command hit_command(CommandVariant k, std::vector<Value> fields = {}) { return Command{k, std::move(fields)}; }

// The card's identity line of `w` columns: the node label's and the PR badge's columns.
struct IdentitySpans {
  std::optional<std::pair<size_t, size_t>> node, pr;  ///< [start, end)
};

IdentitySpans identity_spans(const proto::AgentRow& a, size_t w) {
  IdentitySpans out;
  const size_t c = a.node ? chrome::str_cols(*a.node) : 0;
  size_t room = w;
  if (a.pr) {
    const size_t p = chrome::str_cols("#" + std::to_string(*a.pr));
    if (p < 7 && w >= p) {
      out.pr = {w - p, w};
      room = w - p;
      if (c > 0) room = room >= 3 ? room - 3 : 0;
    }
  }
  if (c > 0 && c <= room) out.node = {room - c, room};
  return out;
}

// The agent of a card row at `index`, and the identity line's width; none off a card.
std::optional<std::pair<const proto::AgentRow*, size_t>> card_agent(const View& v, const std::vector<DisplayRow>& rows,
                                                                    size_t index) {
  if (!v.card_layout || index >= rows.size()) return std::nullopt;
  const DisplayRow& r = rows[index];
  if (r.kind != K::AgentItem || !r.agent) return std::nullopt;
  const size_t l = v.table_rows_on ? v.cols() : v.panel_w();
  if (l == 0) return std::nullopt;
  return std::make_pair(r.agent, l - 1);
}

bool span_holds(const std::optional<std::pair<size_t, size_t>>& span, uint16_t col) {
  return span && col >= span->first && col < span->second;
}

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
  return v.pr_link_base + std::to_string(*card->first->pr);
}

std::optional<ChromeHit> header_hit(const View& v, const std::vector<DisplayRow>& rows, size_t index, uint16_t col) {
  if (v.density != Density::Extended && !v.table_rows_on) return std::nullopt;
  if (index >= rows.size() || rows[index].kind != K::ColumnHeader) return std::nullopt;
  if (v.card_layout) return std::nullopt;
  const uint16_t w = v.table_rows_on ? v.cols() : v.panel_w();
  if (w == 0) return std::nullopt;
  const auto rects = sideline_geom::worker_column_rects(v, uint16_t(w - 1));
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

std::optional<ChromeHit> chrome_hit(const View& v, uint16_t row, uint16_t col) {
  const uint16_t cols = v.cols(), w = v.panel_w();
  if (row == 0) {
    const int from = std::max(int(cols) - int(kBellLabelCols) - 1, 0);
    if (int(col) >= from && int(col) < int(cols) - 1) return hit::BellHit{};
  }
  const uint16_t p = v.table_rows_on ? cols : w;
  if (row == top_row_of(v) && p > 0 && col < p) {
    if (col < p - 1)
      for (const auto& sp : sideline_geom::top_row_spans(v))
        if (col >= sp.start && col < sp.start + sp.width) return hit::TopTab{sp.view};
    if (!v.table_rows_on && p - 1 >= 8 && (col == p - 3 || col == p - 2)) return hit::CycleDensity{};
    return std::nullopt;
  }
  if (row == 0) return col >= w ? tab_bar_hit(v, col) : std::nullopt;

  const std::vector<DisplayRow> rows = v.painted_rows();
  const auto index = sideline_geom::row_index_at(v, row, col, rows);
  if (!index) return std::nullopt;
  if (auto h = header_hit(v, rows, *index, col)) return h;
  if (rows[*index].kind == K::NewWorkspace) {
    const auto menu = sideline_geom::footer_menu_range(w);
    if (menu.shown && col >= menu.gap && col < menu.right) return hit::SidelineMenu{row, col};
  }
  if (auto node = node_hit(v, rows, *index, col)) return hit::NodeLink{std::move(*node)};
  if (auto link = pr_hit(v, rows, *index, col)) return hit::PullRequest{std::move(*link)};
  return row_action_in(v, rows, *index);
}

std::optional<std::string> card_node_hit(const View& v, size_t index, uint16_t col) {
  return node_hit(v, v.painted_rows(), index, col);
}

std::optional<std::string> card_pr_hit(const View& v, size_t index, uint16_t col) {
  return pr_hit(v, v.painted_rows(), index, col);
}

std::optional<ChromeHit> table_header_hit(const View& v, size_t index, uint16_t col) {
  return header_hit(v, v.painted_rows(), index, col);
}

}  // namespace jiv::client
