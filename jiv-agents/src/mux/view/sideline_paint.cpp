/*
 * Paints the side panel into a grid of cells and tells which list row lies at a grid position. The
 * outer drawing call settles the table offset and compares a key of painting inputs with the kept
 * one: a match copies the kept cells back, otherwise the panel is painted afresh and kept. A fresh
 * paint blanks the panel, draws the table, then writes each visible row's text before its
 * highlight. Hit testing repeats the same geometry of tab row, list, pinned footer, org block and
 * bottom chrome row, so these have to change together. Both share the view's scroll offset, which
 * drawing updates.
 */
#include "mux/view/sideline_paint.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time_text/time_text.h"
#include "base/text/text.h"
#include "mux/settings/sideline_color.h"
#include "mux/view/agent_group.h"
#include "mux/view/board_hook.h"
#include "mux/view/card_line.h"
#include "mux/view/card_rows.h"
#include "mux/view/lattice.h"
#include "mux/view/row_message.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_table.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

using proto::Cell;
using proto::Color;
using proto::Frame;
using K = DisplayRow::Kind;
namespace flag = proto::cell_flags;

constexpr const char* kNewWorkspace = "+ new workspace";

// Cells are stored row by row, so row 2, column 5 of an 80-column grid is index 165. Anything
// outside the grid gives null, which lets callers pass computed or negative positions and just
// test the pointer.
Cell* cell_at(Frame& g, long r, long c) {
  if (r < 0 || c < 0 || r >= g.rows || c >= g.cols) return nullptr;
  return &g.cells[size_t(r) * g.cols + size_t(c)];
}

// The panel's list geometry for a panel of R rows: the rows below the top row
// that the list may use, and whether the rows overflow them.
struct ListGeometry {
  // L is the number of rows between the tab row and the org block or bottom chrome row; shown is
  // how many of them scroll. They differ by one on overflow, when the last row is kept for the
  // pinned footer.
  size_t L = 0, shown = 0;
  bool overflow = false;
};

// With R = 24, an org block of 3 lines and a bottom chrome row, L is 24 - 3 - 1 - 1 = 19. A list
// of 30 rows then overflows and shows 18, while a list of 19 shows in full.
ListGeometry list_geometry(const View& v, size_t R, size_t n) {
  const size_t b = v.bottom_row_is_chrome() ? 1 : 0;
  const size_t H = v.sideline_view == SidelineView::Agents ? v.org_block_layout(R).size() : 0;
  ListGeometry g;
  g.L = R > H + b + 1 ? R - H - b - 1 : 0;
  // With a single list row there is no overflow, because reserving it for the footer would leave
  // nothing for the list itself.
  g.overflow = g.L >= 2 && n > g.L;
  g.shown = g.overflow ? g.L - 1 : g.L;
  return g;
}

// The panel rows and first grid row the composition hands the sideline.
std::pair<uint16_t, uint16_t> panel_rows(const View& v) {
  // Table mode leaves grid row 0 outside the panel, so the panel starts at row 1 and is one row
  // shorter. The zero check keeps the subtraction from wrapping.
  if (v.table_rows_on && v.sideline_view == SidelineView::Agents)
    return {uint16_t(1), static_cast<uint16_t>(v.rows() > 0 ? v.rows() - 1 : 0)};
  return {uint16_t(0), v.rows()};
}

// Under the terminal theme the colour is replaced by a palette index, so the terminal's own
// palette decides how it looks; otherwise the theme colour is passed through.
Color role(const View& v, const Color& c, uint8_t palette) {
  return v.theme.terminal ? Color{Color::Kind::Indexed, palette, 0, 0, 0} : c;
}

char32_t section_glyph(SectionView s) {
  switch (s) {
    case SectionView::Expanded: return U'▾';
    case SectionView::LiveOnly: return U'▿';
    case SectionView::Collapsed: return U'▸';
  }
  // Reached only for a value outside the enumerators; it falls back to the expanded glyph.
  return U'▾';
}

std::string utf8(char32_t c) {
  std::string s;
  text::append_utf8(s, c);
  return s;
}

// Empty when the palette has no answer for this agent's harness, model, route and account; callers
// then choose their own fallback.
std::optional<Color> lane_colour(const proto::AgentRow& a) {
  return sideline_color::resolve_with(*sideline_color::palette(), a.harness, a.model, a.route, a.account);
}

// The order decides: an exited agent in the focused pane takes the brand colour, then a running
// blocked agent the needs-you colour, and the rest fall back to their lane colour. A blocked badge
// on an exited agent is ignored.
std::optional<Color> state_colour(const View& v, const proto::AgentRow& a) {
  if (a.exited && a.pane_id && *a.pane_id == v.layout().focused_pane) return v.theme.brand;
  if (!a.exited && a.badge == proto::AgentBadge::blocked) return v.theme.needs_you;
  return lane_colour(a);
}

// Accepts null, so rows without an agent can be passed straight in. An exited agent does not count
// even when its pane has the focus.
bool focused_live(const View& v, const proto::AgentRow* a) {
  return a && a->pane_id && *a->pane_id == v.layout().focused_pane && !a->exited;
}

// CardRule is left out on purpose of the callers' tests: a rule line gets neither the
// brand-coloured block nor the dim edge bar that highlight_row gives to card lines.
bool is_card_line(K k) { return k == K::AgentItem || k == K::CardDetail || k == K::CardMessage; }

// Writes `text` one character per cell from column `from`, stopping before `end`.
void put_text(Frame& g, long y, size_t from, size_t end, std::string_view text, Color fg, std::optional<uint8_t> flags) {
  // Only the character, the foreground and, if given, the flags are replaced, so a background set
  // by the highlight survives. The column advances even where the cell is off the grid, which
  // keeps the later characters in place.
  size_t col = from;
  for (size_t i = 0; i < text.size() && col < end;) {
    const char32_t ch = chrome::next_code_point(text, i);
    if (Cell* p = cell_at(g, y, long(col))) {
      p->c = chrome::safe_char(ch);
      p->fg = fg;
      if (flags) p->flags = *flags;
    }
    ++col;
  }
}

// The states of the agents that name `lead` their team lead, as glyph and count.
std::string lead_tally(const View& v, const proto::AgentRow& lead) {
  std::vector<const proto::AgentRow*> members;
  const auto& all = v.layout().agents;
  for (const auto& other : all) {
    // The lead is skipped by address, not by name, so `lead` has to refer to an element of this
    // same vector for the test to match.
    if (&other == &lead) continue;
    if (agent_group::team_lead_name(all, other) == lead.name) members.push_back(&other);
  }
  std::string out;
  for (const auto& [state, count] : state_rollup(members)) {
    if (!out.empty()) out += ' ';
    text::append_utf8(out, lattice::plain_glyph(static_cast<lattice::State>(state)));
    out += std::to_string(count);
  }
  return out;
}

// The labels a card's head line carries over its text: the node, the pull
// request badge with the gap before it, or a lead's tally of its members.
void paint_head_labels(const View& v, Frame& g, long y, uint16_t W, const proto::AgentRow& a, bool lit) {
  // Column W - 1 belongs to the border, so labels are laid out in the W - 1 columns before it.
  const size_t mw = W > 0 ? W - 1u : 0u;
  const bool live = focused_live(v, &a);
  // On the focused agent's card the background is the brand colour, so labels there use the
  // theme's background colour as their foreground to stay readable.
  const Color base = role(v, v.theme.background, 0);
  const Color c = state_colour(v, a).value_or(Color{});
  const card_line::IdentitySpans spans = card_line::identity_spans(a, mw);
  if (a.node && spans.node) {
    const auto [s, e] = *spans.node;
    put_text(g, y, s, e, *a.node, live ? base : c, uint8_t(flag::bold));
    // The label may cut into text already on the line. The cell just before it becomes an ellipsis
    // and the one before that a blank, but only where they hold text. At s == 2 there is room for
    // just a blank in column 1, as column 0 holds the card's edge mark.
    if (s > 2) {
      if (Cell* p = cell_at(g, y, long(s) - 1); p && p->c != U' ') p->c = U'…';
      if (Cell* p = cell_at(g, y, long(s) - 2); p && p->c != U' ') p->c = U' ';
    } else if (s == 2) {
      if (Cell* p = cell_at(g, y, 1)) p->c = U' ';
    }
  }
  // The gap takes as much of space, dot, space as fits: a gap two columns wide gets only the space
  // and the dot.
  if (spans.gap && spans.gap->second > spans.gap->first) {
    static constexpr char32_t kGap[] = {U' ', U'·', U' '};
    for (size_t k = 0; k < 3 && spans.gap->first + k < spans.gap->second; ++k)
      if (Cell* p = cell_at(g, y, long(spans.gap->first + k))) p->c = kGap[k];
  }
  if (a.pr && spans.pr && spans.pr->second > spans.pr->first)
    put_text(g, y, spans.pr->first, spans.pr->second, fmt::format("#{}", *a.pr), live ? base : v.theme.brand,
             uint8_t(0));
  // The tally shares the right end of the line with the node and the badge, so it is drawn only
  // when neither has a span. With mw = 39 and a tally 5 columns wide it starts at column 34; one
  // wider than the line starts at 0 and is cut at mw.
  if (!spans.node && !spans.pr && a.role_level) {
    const std::string tally = lead_tally(v, a);
    if (tally.empty()) return;
    const size_t w = chrome::str_cols(tally);
    const Color fg = live ? base : lit ? role(v, v.theme.stamp, 3) : role(v, v.theme.dim, 8);
    put_text(g, y, mw > w ? mw - w : 0, mw, tally, fg, uint8_t(0));
  }
}

// Where card lines start: the left edge of the table's second column.
size_t card_indent(const View& v, uint16_t mw) {
  const auto rects = worker_column_rects(v, mw);
  // Column 3 stands in when the table has fewer than two columns at this width.
  return rects.size() > 1 ? rects[1].x : 3;
}

void paint_card_line(const View& v, Frame& g, long y, uint16_t W, const DisplayRow& row,
                     std::chrono::steady_clock::time_point now, uint64_t epoch_now) {
  const uint16_t mw = W > 0 ? W - 1 : 0;
  const auto yy = static_cast<uint16_t>(y);
  // Handled before the agent check, because a rule line needs no agent.
  if (row.kind == K::CardRule) {
    paint_legacy_row(g, yy, mw, card_rows::rule_line(W), flag::dim);
    return;
  }
  if (!row.agent) return;
  const proto::AgentRow& a = *row.agent;
  const size_t indent = card_indent(v, mw);
  if (row.kind == K::CardDetail) {
    paint_legacy_row(g, yy, mw, card_rows::detail_line(a, indent, W, epoch_now), flag::dim);
    // Runs over the full width, not just the text. The bold and dim flags are cleared so that the
    // colour alone sets the tone.
    for (uint16_t c = 0; c < mw; ++c)
      if (Cell* p = cell_at(g, y, c)) {
        p->fg = role(v, v.theme.dim, 8);
        p->flags &= static_cast<uint8_t>(~(flag::bold | flag::dim));
      }
    return;
  }
  const bool context = v.card_graph == mux_config::CardGraph::Context;
  // Columns left for the metrics after the indent. It is held at 0 on a panel narrower than the
  // indent, where the subtraction would wrap.
  const size_t room = mw > indent ? mw - indent : 0;
  const auto message = row_message_text(a);
  const std::string text =
      std::string(indent, ' ') +
      card_line::metrics(a, context, epoch_now, message ? std::optional<std::string_view>(*message) : std::nullopt,
                         room, now);
  paint_legacy_row(g, yy, mw, text, 0);
}

// The activity graph's tones over a message line, drawn after the highlight.
void paint_activity_colours(const View& v, Frame& g, long y, uint16_t W, const proto::AgentRow& a) {
  // The context graph has no tones to paint, so the line keeps the colours it has.
  if (v.card_graph == mux_config::CardGraph::Context) return;
  const uint16_t mw = W > 0 ? W - 1 : 0;
  const size_t indent = card_indent(v, mw);
  const size_t room = mw > indent ? mw - indent : 0;
  // Each tone colours one cell, starting at the same indent paint_card_line used for the text: 0
  // is green, 1 yellow, any other value red. Both functions must keep the same indent or the
  // colours slide off the graph.
  if (auto graph = card_line::activity_cell(a, false))
    for (size_t k = 0; k < graph->tones.size() && k < room; ++k)
      if (Cell* p = cell_at(g, y, long(indent + k)))
        p->fg = graph->tones[k] == 0 ? v.theme.green : graph->tones[k] == 1 ? v.theme.yellow : v.theme.red;
}

// Writes a row's text in its resting look; highlight_row then recolours it. Kinds without a case
// here are left as render_table drew them.
void paint_row(const View& v, Frame& g, long y, uint16_t W, const DisplayRow& row,
               const BandFacts& band, bool slim,
               std::chrono::steady_clock::time_point now, uint64_t epoch_now) {
  const uint16_t mw = W > 0 ? W - 1 : 0;
  const auto& l = v.layout();
  switch (row.kind) {
    case K::CardDetail:
    case K::CardMessage:
    case K::CardRule: return paint_card_line(v, g, y, W, row, now, epoch_now);
    case K::AgentItem: {
      // Outside slim density the agent's line has already been drawn by render_table, so writing
      // here would overwrite its columns.
      if (!slim || !row.agent) return;
      const proto::AgentRow& a = *row.agent;
      const std::string text =
          utf8(lattice::status_glyph(lattice::agent_state(a), now)) + " " + card_line::slug(a, {});
      paint_legacy_row(g, static_cast<uint16_t>(y), mw, chrome::clip(text, mw), 0);
      const bool blocked = a.badge == proto::AgentBadge::blocked && !a.exited;
      // paint_legacy_row leaves default colours, so the blocked colour is laid over the whole line
      // afterwards.
      for (uint16_t c = 0; c < mw; ++c)
        if (Cell* p = cell_at(g, y, c)) p->fg = blocked ? v.theme.needs_you : Color{};
      return;
    }
    case K::WorkspaceHeader: {
      const proto::SquadMeta* w = nullptr;
      for (const auto& s : l.workspaces)
        if (s.id == row.workspace) w = &s;
      // A row whose workspace is not in the layout is left unpainted.
      if (!w) return;
      const bool active = w->id == l.active_workspace;
      const std::string label = utf8(section_glyph(band.view)) + (active ? "*" : " ") + w->name;
      // The text is the fold glyph, then a star or a space, then the name, so names line up
      // whether or not the workspace is active. Only the glyph in column 0 is turned to the brand
      // colour below.
      paint_legacy_row(g, static_cast<uint16_t>(y), mw, header_band_text(label, band.rollup, mw), flag::bold);
      if (active && mw > 0)
        if (Cell* p = cell_at(g, y, 0)) p->fg = v.theme.brand;
      return;
    }
    case K::SectionHeader:
      paint_legacy_row(g, static_cast<uint16_t>(y), mw,
                       header_band_text(utf8(section_glyph(row.view)) + row.title, row.rollup, mw), flag::bold);
      return;
    case K::NewWorkspace: paint_new_squad_footer(v, g, static_cast<uint16_t>(y), mw, W); return;
    case K::NoAgents: paint_legacy_row(g, static_cast<uint16_t>(y), mw, "  no agents", flag::dim); return;
    case K::IdleFold:
      paint_legacy_row(g, static_cast<uint16_t>(y), mw,
                       row.expanded ? std::string("    - fewer") : fmt::format("    +{} more", row.folded), flag::dim);
      return;
    default: return;
  }
}

// Must run after paint_row, which writes whole cells and would wipe these colours. Within it the
// order matters too: highlight, then stamp, then edge bar, then the card labels and graph tones,
// each drawn over what came before.
void highlight_row(const View& v, Frame& g, long y, uint16_t W, size_t i, const Rows& rows,
                   std::chrono::steady_clock::time_point now) {
  const DisplayRow& row = rows.rows[i];
  const uint16_t mw = W > 0 ? W - 1 : 0;
  const bool live = focused_live(v, row.agent);
  const bool card = v.card_layout && is_card_line(row.kind);
  // True only on the agent's own line. In card layout card_lit takes it from there and decides for
  // the card's other lines.
  const bool item_live = row.kind == K::AgentItem && live;
  // A card lights up whole when any of its lines is selected or hovered.
  const bool lit = v.card_layout ? card_rows::card_lit(rows, i, item_live,
                                                       [&](size_t j) { return v.selection == j || v.side.hovered_row == j; })
                                 : item_live || v.selection == i || v.side.hovered_row == i;
  if (card && live) {
    // The focused agent's card is drawn in the brand colour instead of the highlight.
    const Color fg = role(v, v.theme.background, 0), bg = role(v, v.theme.brand, 3);
    for (uint16_t c = 0; c < mw; ++c)
      if (Cell* p = cell_at(g, y, c)) {
        p->fg = fg;
        p->bg = bg;
        p->flags = 0;
      }
    // The bar marks the card's left edge, but a star already in column 0 is kept.
    if (Cell* p = cell_at(g, y, 0); p && p->c != U'*') p->c = U'\u258E';
  } else if (lit) {
    const Color fg = role(v, v.theme.stamp, 3), bg = role(v, v.theme.sel, 0);
    for (uint16_t c = 0; c < mw; ++c)
      if (Cell* p = cell_at(g, y, c)) {
        p->fg = fg;
        p->bg = bg;
        p->flags = 0;
      }
    // The highlight has just given the whole line one foreground, so the first table column gets
    // its state colour back; otherwise a selected row would hide the agent's state.
    if (row.kind == K::AgentItem && row.agent)
      if (auto sc = state_colour(v, *row.agent)) {
        const auto rects = worker_column_rects(v, mw);
        if (!rects.empty())
          for (uint16_t c = rects[0].x; c < rects[0].x + rects[0].width && c < mw; ++c)
            if (Cell* p = cell_at(g, y, c)) p->fg = *sc;
      }
  }
  const auto& st = v.row_stamps.stamp;
  // The stamp is matched by agent name and shown while its end time lies ahead. It goes on the
  // agent's own line only, not on the other lines of its card.
  if (st && st->until > now && row.kind == K::AgentItem && row.agent && row.agent->name == st->agent)
    paint_row_stamp(g, static_cast<uint16_t>(y), mw, std::pair{st->failed, st->text});
  // A card's edge: every line of a card that is not lit carries a dim bar in column 0.
  if (card && !lit && !live && mw > 0)
    if (Cell* p = cell_at(g, y, 0); p && p->c != U'*') {
      p->c = U'\u258E';
      p->fg = role(v, v.theme.dim, 8);
    }
  if (!card || !row.agent) return;
  if (row.kind == K::AgentItem) paint_head_labels(v, g, y, W, *row.agent, lit);
  if (row.kind == K::CardMessage) paint_activity_colours(v, g, y, W, *row.agent);
}

// Replaces whole cells in column W - 1, the column the row painters leave free. Hovering or
// dragging the edge makes it bold and brand-coloured.
void paint_border(const View& v, Frame& g, uint16_t top, uint16_t R, uint16_t W) {
  if (W == 0) return;
  const bool lit = v.side.edge_hovered || v.side.edge_dragging;
  for (uint16_t r = 0; r < R; ++r)
    if (Cell* p = cell_at(g, long(top) + r, W - 1))
      *p = Cell{U'│', lit ? v.theme.brand : Color{}, Color{}, lit ? flag::bold : flag::dim};
}

}  // namespace

// Counts the agents in each state and lists them in the fixed order below, leaving out states with
// no agents. Idle, Working, Idle gives Working 1, Idle 2. The state travels as an int, and readers
// cast it back to lattice::State.
std::vector<std::pair<int, uint32_t>> state_rollup(const std::vector<const proto::AgentRow*>& rows) {
  using lattice::State;
  // This order is also the order of survival: header_band_text drops pairs from the end when space
  // runs short, so the states to keep longest come first.
  static constexpr State kOrder[] = {State::NeedsAttention, State::DoneUnseen, State::Working,   State::Idle,
                                     State::EmptyShell,     State::Exited,     State::Unmeasured};
  std::vector<std::pair<int, uint32_t>> out;
  for (State s : kOrder) {
    uint32_t k = 0;
    for (const proto::AgentRow* r : rows) k += lattice::agent_state(*r) == s ? 1 : 0;
    if (k) out.emplace_back(static_cast<int>(s), k);
  }
  return out;
}

// Table mode paints across the full grid width; otherwise only the panel's own width is used.
uint16_t sideline_paint_w(const View& v) { return v.table_rows_on ? v.cols() : v.panel_w(); }

// Places the two tab labels flush right. With table mode off and a shown panel 40 wide, r is 37
// and s is 37 - 18 = 19, so Agents covers columns 19 to 24 and Messages 28 to 35. Column 36 stays
// blank before the density mark.
std::vector<TopSpan> top_row_spans(const View& v) {
  const bool wide = sideline_paint_w(v) >= 31;
  const int a = wide ? 6 : 1, m = wide ? 8 : 1;
  const int P = v.panel_w();
  const bool shown = v.sideline_shown && P > 0;
  int r = v.table_rows_on ? std::max(int(v.cols()) - 1, 0) : shown ? P - 1 : 0;
  // Keeps two columns free before the border for the density mark; draw_sideline uses the same
  // threshold of 8 when it places the mark.
  if (shown && P - 1 >= 8) r = std::min(r, P - 3);
  const int s = std::max(1, r - (a + m + 4));
  return {TopSpan{uint16_t(s), uint16_t(a), SidelineView::Agents},
          TopSpan{uint16_t(s + a + 3), uint16_t(m), SidelineView::Messages}};
}

void paint_top_row(const View& v, Frame& g, uint16_t limit, uint16_t row) {
  // The zero-column check is needed before g.cols - 1, which would otherwise turn into a huge
  // limit.
  if (g.cols == 0 || row >= g.rows) return;
  const bool wide = sideline_paint_w(v) >= 31;
  const uint16_t stop = std::min<uint16_t>(limit, g.cols - 1);
  for (const TopSpan& t : top_row_spans(v)) {
    const bool agents = t.view == SidelineView::Agents;
    const char* label = agents ? (wide ? "Agents" : "A") : (wide ? "Messages" : "M");
    const bool on = t.view == v.sideline_view;
    const Color fg = on ? v.theme.brand : role(v, v.theme.dim, 8);
    uint16_t c = t.start;
    for (const char* p = label; *p && c < stop; ++p, ++c)
      g.cells[size_t(row) * g.cols + c] = Cell{char32_t(*p), fg, Color{}, on ? uint8_t(flag::bold | flag::underline) : uint8_t(0)};
  }
}

// Writes whole cells with default colours and returns the columns used; cells past the text are
// left alone. Callers that want a colour set it afterwards.
size_t paint_legacy_row(Frame& g, uint16_t row, uint16_t max_w, std::string_view text, uint8_t flags) {
  if (row >= g.rows) return 0;
  size_t col = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = chrome::next_code_point(text, i);
    const size_t w = chrome::legacy_wide(c) ? 2 : 1;
    // A wide character is never split: with max_w = 5, three wide characters give two painted and
    // a return value of 4.
    if (col + w > max_w || col + w > g.cols) break;
    g.cells[size_t(row) * g.cols + col] = Cell{chrome::safe_char(c), Color{}, Color{}, flags};
    // The second cell of a wide character holds a space flagged as its spacer.
    if (w == 2) g.cells[size_t(row) * g.cols + col + 1] = Cell{U' ', Color{}, Color{}, uint8_t(flags | flag::wide_spacer)};
    col += w;
  }
  return col;
}

// The result is n columns wide with a blank at each end: n = 5 gives three dashes between two
// spaces. Below 3 there is no room for a dash, so it is spaces only.
std::string section_rule(size_t n) {
  if (n < 3) return std::string(n, ' ');
  std::string s = " ";
  for (size_t i = 0; i + 2 < n; ++i) s += "─";
  return s + " ";
}

std::string header_band_text(std::string_view label, const std::vector<std::pair<int, uint32_t>>& rollup, size_t width) {
  std::vector<std::string> pairs;
  for (const auto& [state, count] : rollup) {
    const auto s = static_cast<lattice::State>(state);
    // Working has a fixed glyph and the other states are looked up with a default time, so the
    // band text does not depend on the clock.
    const char32_t g = s == lattice::State::Working ? U'●' : lattice::status_glyph(s, {});
    pairs.push_back(utf8(g) + std::to_string(count));
  }
  const size_t lw = chrome::str_cols(label);
  // Tries all the pairs, then drops them from the end until label, counts and at least one column
  // of rule fit. With a 10-column label and counts "●2 ○1", width 30 leaves a rule of 15, width 16
  // a rule of 1, and width 15 keeps only "●2".
  for (size_t n = pairs.size(); n > 0; --n) {
    std::string joined;
    for (size_t k = 0; k < n; ++k) joined += (k ? " " : "") + pairs[k];
    const size_t jw = chrome::str_cols(joined);
    if (lw + jw + 1 <= width) return std::string(label) + section_rule(width - lw - jw) + joined;
  }
  if (lw > width) return chrome::clip(label, width);
  return std::string(label) + section_rule(width - lw);
}

// Builds the footer text and the menu label's column range in one place, so that painting and
// footer_menu_range agree.
FooterLabels footer_labels(const View& v, uint16_t W) {
  FooterLabels f;
  const size_t l = W > 0 ? W - 1u : 0u;
  f.edge = l;
  auto with_key = [](const char* text, const std::optional<std::string>& key) {
    return key ? fmt::format("{} ({})", text, *key) : std::string(text);
  };
  const std::string left = with_key(kNewWorkspace, v.side.new_workspace_key);
  const std::string right = with_key("menu", v.side.menu_key);
  const size_t rw = chrome::legacy_str_cols(right);
  const size_t n = v.side.marked.size();
  // The labels with their key hints come first, with at least two columns between them. If that is
  // too wide, the bare labels need 21 columns: W = 22 gives l = 21 and puts the menu at columns 17
  // to 20. Marked rows rule out both forms.
  if (n == 0 && l >= left.size() + rw + 2) {
    f = FooterLabels{left, right, true, l - rw, l};
  } else if (n == 0 && l >= 4 + 17) {
    f = FooterLabels{kNewWorkspace, "menu", true, l - 4, l};
  } else {
    // No menu label here: the left text stands alone, with the number of marked rows when there
    // are any.
    f.left = n == 0 ? std::string(kNewWorkspace) : fmt::format("{}   {} marked ·R", kNewWorkspace, n);
  }
  return f;
}

std::tuple<bool, size_t, size_t> footer_menu_range(const View& v, uint16_t W) {
  const FooterLabels f = footer_labels(v, W);
  return {f.shown, f.gap, f.edge};
}

void paint_new_squad_footer(const View& v, Frame& g, uint16_t row, uint16_t max_w, uint16_t W) {
  const FooterLabels f = footer_labels(v, W);
  // The left text is clipped and padded to exactly f.gap columns, which makes the menu label start
  // where the reported range says it does.
  const std::string text = f.shown ? chrome::pad_to(chrome::clip(f.left, f.gap), f.gap) + f.right : f.left;
  paint_legacy_row(g, row, max_w, text, flag::bold);
}

// With 24 rows, a bottom chrome row and a 3-line org block, 19 rows remain. A list of 10 leaves
// the answer at 19, while a list of 30 overflows and gives one row to the footer, leaving 18.
size_t sideline_visible_rows(const View& v, size_t n) {
  const size_t rows = v.rows(), b = v.bottom_row_is_chrome() ? 1 : 0;
  size_t vis = rows > 1 + b ? rows - 1 - b : 0;
  // The org block takes its lines at the foot of the list.
  const size_t H = v.org_block_layout(panel_rows(v).second).size();
  vis = vis > H ? vis - H : 0;
  return vis < n && vis > 1 ? vis - 1 : vis;
}

size_t sideline_visible_rows(const View& v) { return sideline_visible_rows(v, v.painted_rows_shared()->rows.rows.size()); }

// Returns the index of the new-workspace row when y is the line on which the footer is pinned, and
// nothing when the list fits. With 24 rows, b = 1 and H = 3, that line is 19 with table mode on or
// off.
std::optional<size_t> pinned_footer_row_index(const View& v, uint16_t y, uint16_t first_list_row, const Rows& rows) {
  const size_t b = v.bottom_row_is_chrome() ? 1 : 0;
  const size_t Hp = v.table_rows_on ? (v.rows() > 0 ? v.rows() - 1u : 0u) : v.rows();
  const size_t H = v.org_block_layout(Hp).size();
  const size_t n = b + H >= Hp ? 0 : Hp - b - 1 - H;
  // The footer sits on the last row the list may use: the bottom chrome row below it would hide it.
  const size_t footer_row = size_t(v.rows()) > 1 + b + H ? v.rows() - 1 - b - H : 0;
  if (!(n < rows.rows.size() && y >= first_list_row && n > 1 && y == footer_row)) return std::nullopt;
  for (size_t i = 0; i < rows.rows.size(); ++i)
    if (rows.rows[i].kind == K::NewWorkspace) return i;
  return std::nullopt;
}

std::optional<size_t> sideline_row_at(const View& v, uint16_t y, uint16_t x) {
  if (v.sideline_view != SidelineView::Agents) return std::nullopt;
  const uint16_t w = sideline_paint_w(v);
  // The last column is the border and belongs to no row.
  if (w == 0 || x >= w - 1) return std::nullopt;
  const uint16_t t = v.table_rows_on ? 1 : 0;
  // Skips the tab row and, in table mode, the grid row above the panel as well.
  if (y < t + 1) return std::nullopt;
  if (v.rows() >= 7 && y + 1 == v.rows() && v.bottom_row_is_chrome()) return std::nullopt;
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  // Asked before the scroll arithmetic, which would map this line to the list row that the pinned
  // footer covers.
  if (auto i = pinned_footer_row_index(v, y, t + 1, rows)) return i;
  // The org block's rows at the foot of the panel are no list rows.
  const uint16_t R = panel_rows(v).second;
  const size_t H = v.org_block_layout(R).size(), b = v.bottom_row_is_chrome() ? 1 : 0;
  if (H > 0 && size_t(y) + H + b >= size_t(t) + R) return std::nullopt;
  // Undoes the painting formula y = t + 1 + k with i = scroll_offset + k: offset 10, t = 0 and y =
  // 4 give row 13.
  const size_t i = v.scroll_offset + y - t - 1;
  if (i < rows.rows.size()) return i;
  return std::nullopt;
}

// Lists each painted row index with its grid row, walking the list as draw_sideline does. The two
// loops have to stay in step, or callers get positions that do not match the screen.
std::vector<PaintedLine> sideline_painted_lines(const View& v) {
  std::vector<PaintedLine> out;
  if (v.sideline_view != SidelineView::Agents || sideline_paint_w(v) == 0) return out;
  const auto [top, R] = panel_rows(v);
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  const ListGeometry geo = list_geometry(v, R, rows.rows.size());
  bool footer_seen = false;
  for (size_t k = 0; k < geo.shown; ++k) {
    const size_t i = v.scroll_offset + k;
    if (i >= rows.rows.size()) break;
    footer_seen = footer_seen || rows.rows[i].kind == K::NewWorkspace;
    out.push_back(PaintedLine{i, static_cast<uint16_t>(top + k + 1)});
  }
  // The footer is added on its pinned line only if the scrolled rows did not already include it,
  // so it is not listed twice.
  if (geo.overflow && !footer_seen)
    for (size_t i = 0; i < rows.rows.size(); ++i)
      if (rows.rows[i].kind == K::NewWorkspace) {
        out.push_back(PaintedLine{i, static_cast<uint16_t>(top + geo.L)});
        break;
      }
  return out;
}

void draw_sideline(const View& v, Frame& g, uint16_t top, uint16_t R, uint16_t W,
                   std::chrono::steady_clock::time_point now, uint64_t epoch_now) {
  if (W == 0 || R == 0) return;
  const uint16_t mw = W - 1;
  if (v.sideline_view != SidelineView::Agents) {
    // The panel rows below the tabs are the boards', drawn elsewhere or not kept by this client.
    for (uint16_t r = 0; r < R; ++r)
      for (uint16_t c = 0; c < mw; ++c)
        if (Cell* p = cell_at(g, long(top) + r, c)) *p = Cell{};
    paint_top_row(v, g, mw, top);
    if (v.sideline_view == SidelineView::Backlog) {
      if (v.board && R > 1)
        board_hook::paint_panes(v, g, {static_cast<uint16_t>(top + 1), 0, static_cast<uint16_t>(R - 1), mw},
                                v.overlays.open == Overlay::BacklogBoard);
      else if (!v.board)
        paint_legacy_row(g, top, mw, "backlog off (pref)", 0);
    }
    if (v.sideline_view == SidelineView::Org && v.org && R > 1)
      board_hook::paint_org(v, g, {static_cast<uint16_t>(top + 1), 0, static_cast<uint16_t>(R - 1), mw});
    return paint_border(v, g, top, R, W);
  }
  const auto memo = v.painted_rows_shared();
  const Rows& rows = memo->rows;
  // Table mode overrides slim density, so the table is drawn there whatever the density.
  const bool slim = !v.table_rows_on && v.density == Density::Slim;
  const ListGeometry geo = list_geometry(v, R, rows.rows.size());

  // The panel's cells left of the border start blank; the table and the rows paint over them.
  for (uint16_t r = 0; r < R && size_t(top) + r < g.rows; ++r) {
    const auto line = g.cells.begin() + std::ptrdiff_t((size_t(top) + r) * g.cols);
    std::fill(line, line + std::min<uint16_t>(mw, g.cols), Cell{});
  }
  if (!slim) {
    // The table settles its offset around the selection; the next frame and the
    // next hit test start from it.
    v.scroll_offset = settle_table_offset(v.scroll_offset, v.selection, rows.rows.size(), geo.shown);
    render_table(v, rows, v.scroll_offset, g, static_cast<uint16_t>(top + 1), static_cast<uint16_t>(geo.shown), mw,
                 epoch_now, now);
  }
  paint_top_row(v, g, mw, top);

  bool footer_painted = false;
  for (size_t k = 0; k < geo.shown; ++k) {
    const size_t i = v.scroll_offset + k;
    if (i >= rows.rows.size()) break;
    const long y = long(top) + long(k) + 1;
    // The bands run parallel to the rows, so both are read with the same index.
    paint_row(v, g, y, W, rows.rows[i], memo->bands[i], slim, now, epoch_now);
    highlight_row(v, g, y, W, i, rows, now);
    footer_painted = footer_painted || rows.rows[i].kind == K::NewWorkspace;
  }
  if (!v.table_rows_on && mw >= 8) {
    Cell* mark = cell_at(g, top, W - 3);
    // The mark gives way to anything already drawn in that cell, such as a tab label on a narrow
    // panel.
    if (mark && mark->c == U' ') {
      const char32_t m = v.density == Density::Slim ? U'▁' : v.density == Density::Regular ? U'▄' : U'█';
      *mark = Cell{m, Color{}, Color{}, flag::inverse};
      if (Cell* next = cell_at(g, top, W - 2); next && next->c == U' ') *next = Cell{};
    }
  }
  if (geo.overflow && !footer_painted) paint_new_squad_footer(v, g, static_cast<uint16_t>(top + geo.L), mw, W);
  // The org block sits in the last rows above the bottom chrome row, clipped to the panel's width.
  if (auto block = v.org_block_layout(R); !block.empty()) {
    const size_t b = v.bottom_row_is_chrome() ? 1 : 0;
    // With top = 0, R = 24, a bottom chrome row and 3 lines, the block takes rows 20 to 22.
    // org_block_layout returns fewer lines than the panel has room for, so the start stays below
    // the tab row. A block that would end past the grid is not painted at all.
    const size_t end = size_t(top) + R - b, start = end - block.size();
    if (end <= g.rows)
      org_overlay::paint_org_block(g.cells, std::move(block), start, end, g.cols, std::min<size_t>(mw, g.cols));
  }
  paint_border(v, g, top, R, W);
}

namespace {

// Gathers the inputs a kept panel is compared by. A new input to painting has to be added here
// too, or the panel keeps showing old cells after it changes.
SidelinePanelKey panel_key(const View& v, std::shared_ptr<const SidelineRows> rows, const Frame& g, uint16_t top,
                           uint16_t R, uint16_t W, std::chrono::steady_clock::time_point now, uint64_t epoch) {
  SidelinePanelKey k;
  k.rows = std::move(rows);
  k.top = top;
  k.height = R;
  k.width = W;
  k.grid_rows = g.rows;
  k.grid_cols = g.cols;
  k.view_rows = v.rows();
  k.view_cols = v.cols();
  k.panel_w = v.panel_w();
  k.view = v.sideline_view;
  k.table_rows_on = v.table_rows_on;
  k.shown = v.sideline_shown;
  k.card_layout = v.card_layout;
  k.bottom_chrome = v.bottom_row_is_chrome();
  k.density = v.density;
  k.sort = v.sort;
  k.theme = v.theme;
  k.scroll_offset = v.scroll_offset;
  k.selection = v.selection;
  k.hovered = v.side.hovered_row;
  k.edge_hovered = v.side.edge_hovered;
  k.edge_dragging = v.side.edge_dragging;
  k.marked = v.side.marked;
  k.new_workspace_key = v.side.new_workspace_key;
  k.menu_key = v.side.menu_key;
  // Only a stamp still running enters the key, so its expiry alone changes the key and brings a
  // repaint that removes it.
  if (const auto& st = v.row_stamps.stamp; st && st->until > now) k.stamp = std::tuple{st->agent, st->text, st->failed};
  // The spinner frame stands in for `now`, whose raw value would differ on each call and defeat
  // the memo.
  k.spinner = lattice::spinner(now);
  k.epoch = epoch;
  if (v.sideline_view == SidelineView::Agents) k.org_lines = v.org_block_layout(R);
  k.card_graph = v.card_graph;
  k.palette = sideline_color::palette();
  return k;
}

// Copies the panel's rectangle between the grid and the kept cells, row by row.
template <typename Copy>
void each_panel_row(const Frame& g, uint16_t top, uint16_t R, uint16_t W, Copy copy) {
  const size_t w = std::min<size_t>(W, g.cols);
  for (size_t r = top, k = 0; r < size_t(top) + R && r < g.rows; ++r, ++k) copy(r * g.cols, k * w, w);
}

}  // namespace

// Entry point with the memo. The key includes the grid and panel sizes, so a match also means that
// the kept cells have the layout the copy expects.
void draw_sideline(const View& v, Frame& g, std::chrono::steady_clock::time_point now, uint64_t epoch) {
  const uint16_t W = sideline_paint_w(v);
  if (W == 0) return;
  const auto [top, R] = panel_rows(v);
  if (R == 0) return;
  // The board changes with every fold and key; it is painted fresh, never from the panel memo.
  if ((v.sideline_view == SidelineView::Backlog && v.board) || (v.sideline_view == SidelineView::Org && v.org))
    return draw_sideline(v, g, top, R, W, now, epoch);
  std::shared_ptr<const SidelineRows> rows;
  if (v.sideline_view == SidelineView::Agents) {
    rows = v.painted_rows_shared();
    // The table settles its offset around the selection before anything is
    // compared: the offset is part of what the panel shows.
    if (v.table_rows_on || v.density != Density::Slim)
      v.scroll_offset = settle_table_offset(v.scroll_offset, v.selection, rows->rows.rows.size(),
                                            list_geometry(v, R, rows->rows.rows.size()).shown);
  }
  SidelinePanelKey key = panel_key(v, std::move(rows), g, top, R, W, now, epoch);
  SidelinePanel& memo = v.painted_sideline();
  if (memo.painted && memo.key == key) {
    each_panel_row(g, top, R, W, [&](size_t at, size_t from, size_t n) {
      std::copy_n(memo.cells.begin() + std::ptrdiff_t(from), n, g.cells.begin() + std::ptrdiff_t(at));
    });
    return;
  }
  draw_sideline(v, g, top, R, W, now, epoch);
  // Sized for all R rows at the clipped width, the same stride each_panel_row uses, before the
  // fresh cells are copied out of the grid.
  memo.cells.resize(size_t(std::min<size_t>(W, g.cols)) * R);
  each_panel_row(g, top, R, W, [&](size_t at, size_t from, size_t n) {
    std::copy_n(g.cells.begin() + std::ptrdiff_t(at), n, memo.cells.begin() + std::ptrdiff_t(from));
  });
  memo.key = std::move(key);
  memo.painted = true;
  // Counts real paints only; a frame served from the kept cells returns earlier.
  ++memo.paints;
}

void draw_sideline(const View& v, Frame& g, std::chrono::steady_clock::time_point now) {
  draw_sideline(v, g, now, time_text::now_epoch_secs());
}

// Gives the org block's lines for a panel of R rows. Painting, hit testing and row counts all take
// its height from here, so they agree on where the list ends.
std::vector<std::string> View::org_block_layout(size_t R) const {
  std::vector<std::optional<uint64_t>> ages;
  for (const auto& a : layout().agents) ages.push_back(a.last_activity_age_s);
  auto lines = org_panel.expanded ? org_panel.expanded_lines(ages, std::chrono::steady_clock::now())
                                  : org_panel.minimized_lines(ages, org_panel.capacity);
  const size_t b = bottom_row_is_chrome() ? 1 : 0;
  const size_t room = R > 1 + b ? R - 1 - b : 0;
  // The block is shown whole or not at all, and one list row must remain: with R = 10 and a bottom
  // chrome row the room is 8, so 7 lines are kept and 8 are dropped.
  if (lines.size() >= room) lines.clear();
  return lines;
}

}  // namespace jiv::client
