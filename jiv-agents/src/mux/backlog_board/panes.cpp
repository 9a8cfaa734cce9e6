/*
 * Turns the board state into styled lines and paints them into one area of the grid. paint builds
 * the hint first, because its line count decides the layout, then fills the rectangles that
 * layout_of returns. Document loading is kept out of painting: sync_doc reads the focal node's
 * plan and raises doc_epoch, which is part of the key for the cached detail lines. The focal node
 * is the one in the open detail, or else the card under the cursor.
 */
#include "mux/backlog_board/panes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "board/backlog_model/node_view.h"
#include "mux/backlog_board/node_detail.h"
#include "mux/backlog_board/render.h"
#include "mux/view/chrome.h"
#include "mux/view/width.h"
#include "os/safe_read/safe_read.h"
#include "base/text/text.h"

namespace jiv::client::backlog_board::backlog_panes {

namespace {

using backlog_style::BRole;
using backlog_style::BSeg;

constexpr const char* kDetailHint =
    "j/k scroll · tab link · enter {} · y copy id · Y copy cmd · PgUp/PgDn scroll · esc board · b blueprint · "
    "t target · A lead · c comment · ? keys";
constexpr const char* kBoardHint =
    "hjkl move · [ ] lane · L lanes · Tab list/kanban · / search · f filter · enter details · c cols · b blueprint · "
    "t target · A lead · T/K/J rank · F full · esc close · ? keys";

// The detail hint must keep its {} placeholder: without it find returns npos and replace throws
// std::out_of_range.
std::string detail_hint(const std::string& word) {
  std::string s = kDetailHint;
  s.replace(s.find("{}"), 2, word);
  return s;
}

// Splits the hint at each separator and styles every segment on its own: "j/k scroll" becomes a
// strong "j/k" and a plain " scroll", while a segment without a space is strong throughout.
// Separators go back in as plain text.
BLine hint_line(const std::string& text) {
  BLine line;
  size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    size_t end = text.find(" · ", at);
    if (end == std::string::npos) end = text.size();
    const std::string seg = text.substr(at, end - at);
    if (!first) line.push_line(BLine::plain(" · "));
    first = false;
    // The key is the text before the segment's first space.
    const size_t sp = seg.find(' ');
    if (sp == std::string::npos) {
      line.push_line(BLine::of({{seg, BRole::Strong}}));
    } else {
      line.push_line(BLine::of({{seg.substr(0, sp), BRole::Strong}, {seg.substr(sp), BRole::Plain}}));
    }
    if (end == text.size()) break;
    at = end + std::string_view(" · ").size();
  }
  return line;
}

// Fills the last five columns of the area's first row: with left 3 and width 30, columns 28 to 32.
// An area narrower than 6, or one starting below the grid, gets no chip and no close target.
void chip(backlog_style::Grid g, Area a) {
  if (a.top >= g.rows || a.width < 6) return;
  const std::u32string esc = U" esc ";
  for (size_t i = 0; i < esc.size(); ++i) {
    const size_t col = size_t(a.left) + a.width - 5 + i;
    if (col < g.cols) g.cells[size_t(a.top) * g.cols + col] = proto::Cell{esc[i], g.theme.brand, {}, proto::cell_flags::bold};
  }
  // The offset is within the area and one past the chip's leading space, so only the three letters
  // are the close target.
  const chrome::HitSpan close{chrome::kCloseId, static_cast<uint16_t>(a.width - 4), 3};
  chrome::record_close_spans(a.top, a.left, a.width, std::span<const chrome::HitSpan>(&close, 1), g.cols);
}

}  // namespace

std::vector<BLine> hint_lines(bool detail_focused, const std::string& word, size_t width) {
  std::vector<BLine> lines = hint_line(detail_focused ? detail_hint(word) : kBoardHint).wrap(width);
  if (lines.size() >= 5) {
    lines.resize(4);
    // Seven columns are kept free for " ? keys": at width 30 the line is cut to 23. Rebuilding it
    // from plain text drops its strong keys.
    BLine fourth = lines[3].trunc(width > 7 ? width - 7 : 0);
    lines[3] = BLine::plain(fourth.text + " ? keys");
  }
  return lines;
}

std::vector<BLine> hint_lines(bool detail_focused, size_t width) { return hint_lines(detail_focused, "details", width); }

std::vector<std::string> hint_rows(const std::vector<BLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string t = l.text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    out.push_back(std::move(t));
  }
  return out;
}

std::string enter_word(const BoardView& b) {
  if (!b.inputs || !b.detail) return "details";
  const auto view = backlog_model::node(*b.inputs, b.detail->node);
  if (!view) return "details";
  const auto sels = node_detail::sel_list(*view);
  if (sels.empty()) return "details";
  // sels is not empty here, so size() - 1 cannot wrap. A selection past the end means the last
  // entry: 9 among three entries reads index 2.
  const auto& sel = sels[std::min(b.detail->sel, sels.size() - 1)];
  if (std::holds_alternative<node_detail::SelLink>(sel)) return "open";
  const size_t i = std::get<node_detail::SelSession>(sel).index;
  if (i >= view->sessions.size()) return "none";
  const auto& s = view->sessions[i];
  if (s.action == "attach" || s.action == "resume") return s.action;
  return s.reason ? *s.reason : "none";
}

void sync_doc(BoardView& b) {
  if (!b.inputs) return;
  const std::optional<std::string> focal = b.detail ? std::optional<std::string>(b.detail->node) : focused_id(b);
  const auto view = focal ? backlog_model::node(*b.inputs, *focal) : std::nullopt;
  if (!view || !view->plan_path) {
    // The epoch moves only when a document is really dropped, so repeated calls on a node without
    // a plan leave the key of the cached detail lines unchanged.
    if (b.pane_doc) ++b.doc_epoch;
    b.pane_doc.reset();
    return;
  }
  const std::filesystem::path plan(*view->plan_path);
  const std::filesystem::path path = plan.is_absolute() || !view->cwd ? plan : std::filesystem::path(*view->cwd) / plan;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  struct stat st {};
  // The time is taken before the read, so a write landing in between leaves the older time stored
  // and the next call reads the file again.
  if (::stat(path.c_str(), &st) == 0) mtime = std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  // A file that cannot be stat'ed has an empty mtime, which equals a stored empty one: its error
  // is kept, without another read, while the node and path stay the same and stat still fails.
  if (b.pane_doc && b.pane_doc->node == *focal && b.pane_doc->path == path && b.pane_doc->mtime == mtime) return;
  PaneDoc doc{*focal, path, std::nullopt, std::nullopt, mtime};
  // The path comes from a node row agents write: it is read only as a regular
  // file (never a device or FIFO that could block the screen), never whole past the cap.
  auto read = safe_read::read_regular(path, node_detail::kDocCap);
  if (read)
    doc.text = text::utf8_lossy(*read);
  else if (read.error().kind == safe_read::ReadError::Kind::too_large)
    doc.error = "file larger than " + std::to_string(node_detail::kDocCap) + " bytes";
  else
    doc.error = read.error().message();
  b.pane_doc = std::move(doc);
  ++b.doc_epoch;
}

// Lines run lane by lane, with columns in layout order and empty ones skipped. The returned index
// counts the heading lines too: a single lane with one card under "Now" has the heading at 0 and
// the card at 1.
std::pair<std::vector<BLine>, std::optional<size_t>> list_lines(const BoardView& b, size_t width) {
  std::vector<BLine> out;
  std::optional<size_t> sel;
  if (!b.board) {
    out.push_back(BLine::plain("reading board..."));
    return {std::move(out), sel};
  }
  const auto& lanes = b.board->lanes;
  // A cursor column outside the layout gives null, and then no card is marked as selected.
  const std::string* cursor_col = b.focus_col < b.layout.columns.size() ? &b.layout.columns[b.focus_col] : nullptr;
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (lanes.size() > 1) out.push_back(BLine::in(BRole::Strong, chrome::clip(lanes[i].title, width)));
    for (const auto& col : b.layout.columns) {
      const backlog_model::Cell* cell = nullptr;
      for (const auto& c : lanes[i].cells)
        if (c.column == col) {
          cell = &c;
          break;
        }
      if (!cell || cell->cards.empty()) continue;
      out.push_back(BLine::in(BRole::Muted, chrome::clip(col, width)));
      for (size_t j = 0; j < cell->cards.size(); ++j) {
        const auto& card = cell->cards[j];
        const bool here = i == b.focus_lane && cursor_col && *cursor_col == col && j == b.focus_card;
        std::string marks = here ? "▸" : " ";
        marks += card.claimed ? "●" : card.blocked ? "⊘" : " ";
        marks += " ";
        BLine line = BLine::of({{marks, BRole::Plain}, {card.id, BRole::Link}, {" " + card.title, BRole::Plain}})
                         .trunc(width);
        if (here) {
          line.selected = true;
          sel = out.size();
        }
        out.push_back(std::move(line));
      }
    }
  }
  return {std::move(out), sel};
}

// The subtractions cannot wrap: hints take at most 4 rows, and only from a height of 6 up. For 20
// rows, 99 columns and 3 hint lines, 2 rows go to the filter and 15 remain: 7 for the body and 8
// for the detail, which starts 9 rows below the area's top.
PaneLayout layout_of(Area a, size_t hint_lines) {
  PaneLayout out;
  const size_t h = a.height, w = a.width;
  out.hint_rows = h >= 6 ? std::min<size_t>(hint_lines, 4) : 0;
  out.filter_rows = std::min<size_t>(h - out.hint_rows, 2);
  const size_t rest = h - out.hint_rows - out.filter_rows;
  const auto top = static_cast<uint16_t>(a.top + out.filter_rows);
  if (w >= 100) {
    const auto body_w = static_cast<uint16_t>(w * 55 / 100);
    out.body = {top, a.left, static_cast<uint16_t>(rest), body_w};
    out.detail = {top, static_cast<uint16_t>(a.left + body_w), static_cast<uint16_t>(rest),
                  static_cast<uint16_t>(w - body_w)};
  } else {
    const auto body_h = static_cast<uint16_t>(rest / 2);
    out.body = {top, a.left, body_h, a.width};
    out.detail = {static_cast<uint16_t>(top + body_h), a.left, static_cast<uint16_t>(rest - body_h), a.width};
  }
  return out;
}

void paint(const BoardView& b, backlog_style::Grid g, Area a, bool focused) {
  if (a.height == 0 || a.width == 0) return;
  const auto started = std::chrono::steady_clock::now();
  const bool detail_focus = focused && b.detail;
  const bool body_focus = focused && !b.detail;
  const size_t w = a.width, h = a.height;

  const std::vector<BLine> hints = hint_lines(detail_focus, detail_focus ? enter_word(b) : "details", w);
  const PaneLayout lay = layout_of(a, hints.size());
  const size_t hint_rows_n = lay.hint_rows, filter_rows = lay.filter_rows;
  const size_t body_w = lay.body.width, body_h = lay.body.height, detail_w = lay.detail.width,
               detail_h = lay.detail.height;
  const uint16_t body_top = lay.body.top, detail_top = lay.detail.top, detail_x = lay.detail.left;

  // The filter bar.
  std::vector<BLine> bar;
  if (b.board) bar = filter_bar_lines(b, *b.board, w);
  backlog_style::paint_panel_at(g, a.top, a.left, w, filter_rows, bar, false, 0);
  // Drawn after the filter bar, whose first row it overwrites at the right end.
  chip(g, a);

  // The body.
  if (body_h > 0) {
    const BodyResult res = board_body_cached(b, body_key(b, body_w), body_w);
    backlog_style::paint_title_row(g, body_top, a.left, body_w,
                                   std::string("backlog · ") + (b.query.list ? "list" : "kanban"), body_focus);
    auto& lines = b.body_memo->lines;
    if (!body_focus)
      for (auto& l : lines) l.selected = false;
    backlog_style::paint_panel_at(g, static_cast<uint16_t>(body_top + 1), a.left, body_w, body_h - 1, lines,
                                  res.follow, res.selected);
  }

  // The detail pane: the opened node, else the card under the cursor.
  if (detail_h > 0) {
    const std::optional<std::string> node = b.detail ? std::optional<std::string>(b.detail->node) : focused_id(b);
    // The scroll offset is not in the key because it is applied to the finished lines below, so
    // scrolling alone does not change the key.
    DetailKey key{node, b.detail.has_value(), b.detail ? b.detail->sel : 0, detail_w, b.board_epoch, b.doc_epoch};
    const BodyResult res = detail_lines_cached(b, key, node.has_value(), node, detail_w);
    const size_t scroll = b.detail ? b.detail->scroll : 0;
    backlog_style::paint_title_row(g, detail_top, detail_x, detail_w, "details · " + node.value_or(""), detail_focus);
    auto& lines = b.detail_memo->lines;
    if (!detail_focus)
      for (auto& l : lines) l.selected = false;
    // A scroll past the end shows an empty pane instead of forming an iterator beyond the lines.
    const size_t from = std::min(scroll, lines.size());
    const std::vector<BLine> shown(lines.begin() + std::ptrdiff_t(from), lines.end());
    backlog_style::paint_panel_at(g, static_cast<uint16_t>(detail_top + 1), detail_x, detail_w, detail_h - 1, shown,
                                  detail_focus && res.follow, res.selected > scroll ? res.selected - scroll : 0);
  }

  // The hint.
  if (hint_rows_n > 0) {
    const std::vector<BLine> shown(hints.begin(), hints.begin() + std::ptrdiff_t(hint_rows_n));
    backlog_style::paint_panel_at(g, static_cast<uint16_t>(a.top + h - hint_rows_n), a.left, w, hint_rows_n, shown,
                                  false, 0);
  }

  const auto us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  // Written through the const board. The refresh code logs and resets these figures once its
  // window has passed; an area without rows or columns returned earlier and is not counted.
  b.paint_stats.paints += 1;
  b.paint_stats.total_us += us;
  b.paint_stats.max_us = std::max(b.paint_stats.max_us, us);
}

}  // namespace jiv::client::backlog_board::backlog_panes
