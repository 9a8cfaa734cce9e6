/*
 * Builds the two border rows as characters tagged with a kind. edges tries label parts from the
 * fullest to the shortest, keeps the first that fits, then writes each row from corner to corner
 * with rules filling the gap. Fitting is measured in display columns, which can differ from the
 * number of characters in an edge.
 */
#include "mux/view/pane_border.h"

#include <algorithm>

#include "mux/view/width.h"

namespace jiv::pane_border {

namespace {

void add(Edge& e, std::string_view text, EdgeKind k) {
  for (char32_t c : chrome::code_points(text)) e.emplace_back(c, k);
}
void add(Edge& e, const Edge& more) { e.insert(e.end(), more.begin(), more.end()); }
// The edge must already hold its corner. An edge that is long enough gets nothing added.
void rule_to(Edge& e, long cols_after_corner) {
  // The corner is the edge's first character and one column wide.
  for (long have = static_cast<long>(edge_cols(e)) - 1; have < cols_after_corner; ++have)
    e.emplace_back(U'─', EdgeKind::Line);
}

}  // namespace

size_t edge_cols(const Edge& e) {
  size_t n = 0;
  for (const auto& [c, k] : e) n += chrome::char_cols(c);
  return n;
}

// Without a glyph the badge and model are dropped too, and the empty result tells edges to reserve
// no gap.
Edge top_right(const BorderLabels& l, uint8_t level) {
  Edge e;
  if (!l.glyph) return e;
  e.emplace_back(U' ', EdgeKind::Line);
  e.emplace_back(*l.glyph, EdgeKind::Glyph);
  if (level < 4) add(e, " " + l.badge + " ", EdgeKind::Badge);
  if (level == 0 && l.model) add(e, "· " + *l.model + " ", EdgeKind::Model);
  return e;
}

// Levels 0 and 1 give the same text; they differ only in edges, which drops the context at level
// 1. A node without a branch is not shown.
Edge bottom_left(const BorderLabels& l, uint8_t level) {
  Edge e;
  if (!l.branch) return e;
  e.emplace_back(U' ', EdgeKind::Line);
  add(e, *l.branch, EdgeKind::Branch);
  if (level < 2 && l.node) add(e, " · " + *l.node + " ", EdgeKind::Node);
  e.emplace_back(U' ', EdgeKind::Line);
  return e;
}

Edge bottom_right(const std::optional<std::string>& ctx, bool suppress) {
  Edge e;
  if (suppress || !ctx) return e;
  add(e, " ctx " + *ctx + " ", EdgeKind::Ctx);
  e.emplace_back(U'─', EdgeKind::Line);
  return e;
}

Edges edges(const BorderLabels& l, uint16_t width, bool grip) {
  Edges out;
  // L is the room between the corners and M the column where a five-column grip starts. Width 41
  // gives L = 39 and M = 18, so the grip covers columns 18 to 22 and leaves 17 for the status.
  const long W = width, L = W - 2, M = (W - 5) / 2;
  const long title_w = static_cast<long>(chrome::str_cols(l.title));

  // Top row: the richest status part that fits.
  Edge r;
  // Level 4 is the last resort and stays even when it does not fit.
  for (uint8_t level : {uint8_t(0), uint8_t(3), uint8_t(4)}) {
    r = top_right(l, level);
    out.top_level = level;
    long rw = static_cast<long>(edge_cols(r));
    bool fits = grip ? rw <= L - (M + 4) : (title_w + 4) + (r.empty() ? 0 : 1) + rw <= L;
    if (fits) break;
  }
  const long rw = static_cast<long>(edge_cols(r));
  // The 4 taken off below pays for the rule and space on each side of the title.
  long room = grip ? M - 1 : L - (r.empty() ? 0 : 1) - rw;
  std::string title = chrome::clip(l.title, static_cast<size_t>(std::max(1L, room - 4)));
  Edge& top = out.top;
  top.emplace_back(U'╭', EdgeKind::Line);
  top.emplace_back(U'─', EdgeKind::Line);
  top.emplace_back(U' ', EdgeKind::Line);
  add(top, title, EdgeKind::Title);
  top.emplace_back(U' ', EdgeKind::Line);
  top.emplace_back(U'─', EdgeKind::Line);
  if (grip) {
    rule_to(top, M - 1);
    for (int i = 0; i < 5; ++i) top.emplace_back(U'─', EdgeKind::Line);
  }
  rule_to(top, L - rw);
  add(top, r);
  top.emplace_back(U'╮', EdgeKind::Line);

  // Bottom row: the context goes first, then the node.
  Edge ctx = bottom_right(l.ctx, false);
  Edge left = bottom_left(l, 0);
  out.bottom_level = 0;
  if (static_cast<long>(edge_cols(left) + 1 + edge_cols(ctx)) > L) {
    ctx.clear();
    left = bottom_left(l, 1);
    out.bottom_level = 1;
    if (static_cast<long>(edge_cols(left)) + 1 > L) {
      left = bottom_left(l, 2);
      out.bottom_level = 2;
    }
  }
  const long cw = static_cast<long>(edge_cols(ctx));
  Edge& bottom = out.bottom;
  bottom.emplace_back(U'╰', EdgeKind::Line);
  bottom.emplace_back(U'─', EdgeKind::Line);
  // One column is held back for the rule after the corner. At width 8, L is 6 and the limit 5, so
  // " main" stays and its trailing space is cut.
  const long limit = std::max(1L, L - (cw + 1));
  long used = 0;
  for (const auto& ck : left) {
    long w = static_cast<long>(chrome::char_cols(ck.first));
    if (used + w > limit) break;
    used += w;
    bottom.push_back(ck);
  }
  rule_to(bottom, L - cw);
  add(bottom, ctx);
  bottom.emplace_back(U'╯', EdgeKind::Line);
  return out;
}

}  // namespace jiv::pane_border
