// Drags and drop zones. Pane rectangles are in pane-area cells: the area starts
// at screen row 1 and at the sideline's width, so area cell (r, c) is screen
// cell (r + 1, W + c).

#include "mux/view/drop_zones.h"

#include <algorithm>

#include "mux/view/sideline_memo.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"

namespace jiv::client {

using K = DisplayRow::Kind;
using proto::Command;
using proto::CommandVariant;
using proto::Dir;
using proto::Value;

namespace {

// The far edges are exclusive: a pane at x 0 with 45 columns holds columns 0 to 44, and column 45
// is already the divider.
bool rect_holds(const proto::Rect& p, long r, long c) {
  return r >= p.y && r < long(p.y) + p.rows && c >= p.x && c < long(p.x) + p.cols;
}

// Null on a divider cell or outside the panes. seam_at relies on that to tell a divider from pane
// content.
const PaneRect* pane_containing(const View& v, long r, long c) {
  if (r < 0 || c < 0) return nullptr;
  for (const auto& p : v.layout().panes)
    if (rect_holds(p.rect, r, c)) return &p;
  return nullptr;
}

const PaneRect* pane_by_id(const View& v, uint64_t id) {
  for (const auto& p : v.layout().panes)
    if (p.id == id) return &p;
  return nullptr;
}

// Smaller panes have no ring, so border_pane_at skips them: 3 rows by 46 columns fails on the rows
// alone.
bool has_border_ring(const proto::Rect& r) { return r.rows >= 4 && r.cols >= 20; }

// The pane-area cell of a screen position; none on the tab bar row and over the sideline.
std::optional<std::pair<long, long>> area_cell(const View& v, uint16_t row, uint16_t col) {
  // With a 28-column sideline, screen cell (5, 73) is area cell (4, 45).
  const uint16_t w = v.panel_w();
  if (row == 0 || col < w) return std::nullopt;
  return std::make_pair(long(row) - 1, long(col) - w);
}

// drop_zone_at names just the first pane of a seam, so comparing the target's pane with the
// dragged one misses a drag from the second pane. This checks both sides.
bool on_seam_of(const View& v, uint16_t row, uint16_t col, uint64_t pane) {
  auto s = seam_at(v, row, col);
  return s && (s->a == pane || s->b == pane);
}

// The widest sideline on this terminal.
int sideline_ceiling(uint16_t cols) { return std::max(0, std::min(3 * int(cols) / 5, int(cols) - 40)); }

// Picks the edge that is nearest in proportion to the pane's size. dx + 1 and dy + 1 are the
// offsets of the cell's middle from the pane's middle in half cells, negative towards the left and
// the top. Comparing rows * |x| with cols * |y| compares |x| / cols with |y| / rows without
// dividing.
Dir zone_inside(const proto::Rect& p, long r, long c) {
  const long lc = std::max(c - long(p.x), 0L), lr = std::max(r - long(p.y), 0L);
  const long rows = p.rows, cols = p.cols;
  const long dx = 2 * lc - cols, dy = 2 * lr - rows;
  // In a pane of 20 rows by 80 columns the top-left cell has dx -80 and dy -20: 20 * 79 = 1580
  // beats 80 * 19 = 1520, so Left. The comparisons in all four quadrants are written so that a tie
  // goes to Left or Right.
  if (dx < -1 && dy < -1) return rows * (-dx - 1) >= cols * (-dy - 1) ? Dir::Left : Dir::Up;
  if (dx < -1) return cols * (dy + 1) <= rows * (-dx - 1) ? Dir::Left : Dir::Down;
  if (dy < -1) return rows * (dx + 1) >= cols * (-dy - 1) ? Dir::Right : Dir::Up;
  return rows * (dx + 1) < cols * (dy + 1) ? Dir::Down : Dir::Right;
}

// The display row of a row drag's source, found again after the rows may have moved.
std::optional<size_t> source_row(const View& v, const RowSource& s) {
  if (s.kind == RowSource::Kind::Pane) return agent_row_index_for_pane(v, s.pane);
  // A paneless agent can be found by its attach id alone; a row without one compares unequal.
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == K::AgentItem && rows[i].agent && rows[i].agent->attach_id == s.attach) return i;
  return std::nullopt;
}

// The rows start at screen row 1, or 2 with table_rows_on. Index 7 at scroll offset 5 gives row 3
// without it. A row scrolled off above the top is anchored at the first row, which also keeps the
// unsigned subtraction from wrapping.
popup::PopupAnchor::At anchor_of_row(const View& v, size_t index) {
  const size_t first = v.table_rows_on ? 2 : 1;
  const size_t row = index >= v.scroll_offset ? first + index - v.scroll_offset : first;
  return popup::PopupAnchor::At{uint16_t(std::min<size_t>(row, 65535)), 0};
}

}  // namespace

bool input_taken(const View& v) {
  const auto& o = v.overlays;
  return o.launcher_open || o.row_menu || o.confirm || o.move_pick || o.create_input || o.name_modal || o.move_to ||
         o.recruit_input || o.open || (v.org && v.board_full) || v.aux.popup || v.aux.keys_modal;
}

// A divider cell lies in no pane but has a pane on two opposite sides. The left and right
// neighbours and the upper and lower ones are looked up separately, and exactly one pair must be
// complete.
std::optional<Seam> seam_at(const View& v, uint16_t row, uint16_t col) {
  auto cell = area_cell(v, row, col);
  if (!cell) return std::nullopt;
  const auto [r, c] = *cell;
  // Without this check a cell inside a pane would find the same pane on both sides and report a
  // seam of that pane with itself.
  if (pane_containing(v, r, c)) return std::nullopt;
  std::optional<Seam> side, stacked;
  if (c > 0 && c < 65535)
    if (auto* a = pane_containing(v, r, c - 1))
      if (auto* b = pane_containing(v, r, c + 1)) side = Seam{a->id, b->id, false};
  if (r > 0)
    if (auto* a = pane_containing(v, r - 1, c))
      if (auto* b = pane_containing(v, r + 1, c)) stacked = Seam{a->id, b->id, true};
  if (side.has_value() == stacked.has_value()) return std::nullopt;  // a crossing, or no divider
  return side ? side : stacked;
}

// The grip is three cells centred on the pane's top row. A pane at x 46 with 46 columns beside a
// 28-column sideline has it at 28 + 46 + 21 = 95 to 97. A lone pane has none, and neither has one
// under 5 columns.
std::optional<uint64_t> grip_at(const View& v, uint16_t row, uint16_t col) {
  const auto& panes = v.layout().panes;
  if (panes.size() < 2) return std::nullopt;
  const long w = v.panel_w();
  for (const auto& p : panes) {
    const proto::Rect& r = p.rect;
    if (r.cols < 5) continue;
    const long start = w + r.x + (r.cols - 3) / 2;
    if (long(row) == long(r.y) + 1 && col >= start && col < start + 3) return p.id;
  }
  return std::nullopt;
}

std::optional<uint64_t> border_pane_at(const View& v, uint16_t row, uint16_t col) {
  auto cell = area_cell(v, row, col);
  if (!cell) return std::nullopt;
  const auto [r, c] = *cell;
  for (const auto& p : v.layout().panes) {
    const proto::Rect& q = p.rect;
    if (!has_border_ring(q) || !rect_holds(q, r, c)) continue;
    if (c == q.x || r == q.y || r == long(q.y) + q.rows - 1 || c == long(q.x) + q.cols - 1) return p.id;
  }
  return std::nullopt;
}

// The order of the tests decides the result. Seams come first because their cells belong to no
// pane and would end as none below; a drop there lands after the seam's first pane. The outer
// edges of the area come next, and the proportional choice inside the pane is last.
std::optional<DropTarget> drop_zone_at(const View& v, uint16_t row, uint16_t col) {
  if (auto s = seam_at(v, row, col)) return DropTarget{s->a, s->stacked ? Dir::Down : Dir::Right};
  auto cell = area_cell(v, row, col);
  if (!cell) return std::nullopt;
  const auto [r, c] = *cell;
  const long ar = v.layout().area_rows, ac = v.layout().area_cols;
  if (r >= ar || c >= ac) return std::nullopt;
  const PaneRect* p = pane_containing(v, r, c);
  if (!p) return std::nullopt;
  // Columns are tested before rows, so a corner cell of the area gives Left or Right.
  if (c == 0) return DropTarget{p->id, Dir::Left};
  if (c == ac - 1) return DropTarget{p->id, Dir::Right};
  if (r == 0) return DropTarget{p->id, Dir::Up};
  if (r == ar - 1) return DropTarget{p->id, Dir::Down};
  return DropTarget{p->id, zone_inside(p->rect, r, c)};
}

bool on_sideline_border(const View& v, uint16_t row, uint16_t col) {
  const uint16_t w = v.panel_w();
  return w > 0 && row != 0 && col == w - 1;
}

std::optional<std::pair<uint16_t, uint16_t>> feed_edge_widths(const View& v) {
  if (!v.feed_open) return std::nullopt;
  const int m = sideline_ceiling(v.cols()), w = v.panel_w();
  // Beside a visible sideline the feed must leave 40 columns for the panes. On 100 columns with a
  // sideline of 28 the ceiling is 60, but 100 - 68 leaves 32, so a stored 40 is clamped to 32. The
  // stored value itself stays as it was.
  const int widest = w == 0 ? m : std::max(0, std::min(m, int(v.cols()) - (w + 40)));
  if (widest < 8) return std::nullopt;
  const int stored = v.stored_feed_width.value_or(v.feed_width);
  return std::make_pair(uint16_t(widest), uint16_t(std::clamp(stored, 8, widest)));
}

// ---- seam drag

void begin_seam_drag(View& v, Seam seam, DragInstant now) {
  // The seam's position is the cell just past pane a, which is the divider itself. If a has gone
  // from the layout nothing starts.
  const PaneRect* a = pane_by_id(v, seam.a);
  if (!a) return;
  const long end = seam.stacked ? long(a->rect.y) + a->rect.rows : long(a->rect.x) + a->rect.cols;
  const uint16_t pos = uint16_t(std::min(end, 65535L));
  v.drags.seam = SeamDrag{now, seam, pos, pos};
}

std::optional<Command> seam_drag_to(View& v, uint16_t row, uint16_t col, DragInstant now) {
  auto& d = v.drags.seam;
  const uint16_t w = v.panel_w();
  // Row 0 must be refused before the position is computed, as row - 1 would wrap to 65535.
  if (!d || row == 0 || (v.sideline_shown && col < w)) return std::nullopt;
  const uint16_t pos = d->seam.stacked ? uint16_t(row - 1) : uint16_t(col - std::min(col, w));
  // Moves within the same cell send nothing and leave last_move alone, so there is one resize for
  // each new position. The command carries the absolute position, not a step.
  if (pos == d->pos) return std::nullopt;
  d->pos = pos;
  d->last_move = now;
  return Command{CommandVariant::ResizeSeam, {Value(d->seam.a), Value(d->seam.b), Value(uint64_t{pos})}};
}

// ---- pane drag

bool pane_drag_to(View& v, uint16_t row, uint16_t col, DragInstant now) {
  auto& d = v.drags.pane;
  if (!d) return false;
  const auto old_target = d->target;
  const bool old_bar = d->over_bar;
  if (row == 0 && col >= v.panel_w()) {
    d->target.reset();
    d->over_bar = true;
  } else {
    d->over_bar = false;
    auto t = drop_zone_at(v, row, col);
    // No target where the drop would leave the pane in place: over itself or on a seam it borders.
    // The same holds once the dragged pane has left the layout.
    if (t && (t->pane == d->pane || !pane_by_id(v, d->pane) || on_seam_of(v, row, col, d->pane))) t.reset();
    d->target = t;
  }
  // Updated on every move, even when the target stays the same and the result is false.
  d->last_move = now;
  return d->target != old_target || d->over_bar != old_bar;
}

// ---- row drag

std::optional<RowSource> row_drag_source_at(const View& v, uint16_t row, uint16_t col) {
  if (sideline_geom::at_density_corner(v, row, col)) return std::nullopt;
  auto index = sideline_geom::sideline_row_at(v, row, col);
  if (!index) return std::nullopt;
  const auto kept = v.painted_rows_shared();
  const DisplayRow& r = kept->rows.rows[*index];
  if (r.kind != K::AgentItem || !r.agent) return std::nullopt;
  // The pane wins when a row has both a pane and an attach id, so a drop moves the existing pane.
  if (r.agent->pane_id) return RowSource{RowSource::Kind::Pane, *r.agent->pane_id, {}};
  if (r.agent->attach_id) return RowSource{RowSource::Kind::Attach, 0, *r.agent->attach_id};
  return std::nullopt;
}

void begin_row_drag(View& v, RowSource source, DragInstant now) {
  // Both instants start at now; open_drag_menu measures the hold from start.
  v.drags.row = RowDrag{std::move(source), now, now, std::nullopt, false};
}

bool row_drag_to(View& v, uint16_t row, uint16_t col, DragInstant now) {
  auto& d = v.drags.row;
  if (!d) return false;
  auto t = drop_zone_at(v, row, col);
  // The pane of a dragged row may be absent from the current layout. It then has no place here to
  // collide with, and any target stands, unlike in pane_drag_to.
  if (t && d->source.kind == RowSource::Kind::Pane && pane_by_id(v, d->source.pane) &&
      (t->pane == d->source.pane || on_seam_of(v, row, col, d->source.pane)))
    t.reset();
  d->last_move = now;
  const bool changed = t != d->target;
  d->target = t;
  return changed;
}

std::optional<Command> commit_row_drag(View& v) {
  // A moved-from optional still counts as set, so the reset is what ends the drag. It comes before
  // the target check, so a drop over nothing ends the drag too.
  auto d = std::move(v.drags.row);
  v.drags.row.reset();
  if (!d || !d->target) return std::nullopt;
  if (d->source.kind == RowSource::Kind::Pane)
    return Command{CommandVariant::MovePane,
                   {Value(d->source.pane), Value(d->target->pane), Value(d->target->zone)}};
  proto::PanePlacement beside;
  beside.split = d->target->zone;
  beside.at = d->target->pane;
  return Command{CommandVariant::AttachAgent, {Value(d->source.attach), Value(proto::Record(std::move(beside)))}};
}

bool cancel_row_drag(View& v) {
  const bool was = v.drags.row.has_value();
  v.drags.row.reset();
  return was;
}

// ---- press and hold

std::optional<std::pair<size_t, std::string>> press_hold_row_at(const View& v, uint16_t row, uint16_t col) {
  if (sideline_geom::at_density_corner(v, row, col)) return std::nullopt;
  auto index = sideline_geom::sideline_row_at(v, row, col);
  if (!index) return std::nullopt;
  auto id = row_identity(v, *index);
  if (!id) return std::nullopt;
  return std::make_pair(*index, std::move(*id));
}

// A row drag is looked at before a held press, and while one exists the press is not considered.
// When other input is taken this returns with both records intact, so a later call can still open
// the menu.
bool open_drag_menu(View& v, DragInstant now, const MenuBuilders& build) {
  if (input_taken(v)) return false;
  constexpr const char* kNoMenu = "no menu on the held row";
  if (auto& d = v.drags.row) {
    if (d->moved || now - d->start < kHoldDelay) return false;
    // The row is looked up by its source, not by a remembered index, so it is found even if the
    // list changed during the hold.
    auto index = source_row(v, d->source);
    if (index && open_row_menu(v, *index, anchor_of_row(v, *index), build)) {
      v.drags.row.reset();
      return true;
    }
    v.set_notice(kNoMenu);
    return false;
  }
  if (auto& h = v.drags.hold) {
    if (now - h->at < kHoldDelay) return false;
    // The record is taken out before it is checked, so a hold is tried once, whether or not a menu
    // opens.
    const PressHold held = std::move(*h);
    v.drags.hold.reset();
    // The index may show another row by now; without this comparison the menu could open for the
    // wrong agent.
    if (row_identity(v, held.index) != held.identity) {
      v.set_notice("the held row moved");
      return false;
    }
    if (open_row_menu(v, held.index, anchor_of_row(v, held.index), build)) return true;
    v.set_notice(kNoMenu);
  }
  return false;
}

// ---- sideline and feed edges

bool drag_sideline_to(View& v, uint16_t col, DragInstant now) {
  if (!v.drags.sideline) return false;
  v.drags.sideline->last_move = now;
  v.side.edge_dragging = true;
  const int m = sideline_ceiling(v.cols());
  // std::clamp needs its lower bound not to exceed the upper one. The ceiling reaches 8 at 48
  // columns; below that the width is left alone.
  if (m <= 7) return false;
  // The pointer's column becomes the sideline's last column, so column 50 makes it 51 wide.
  const uint16_t width = uint16_t(std::clamp(int(col) + 1, 8, m));
  if (width == v.sideline_width) return false;
  v.sideline_width = width;
  // The extended table needs 40 columns; narrower, the sideline falls back to the regular rows.
  if (v.density == Density::Extended && width < 40) {
    // The selected agent's name is read before the density changes, so that the selector can be
    // put back on the same agent among the regular rows.
    const auto name = selected_agent_name(v);
    v.density = Density::Regular;
    v.save_sort();
    reanchor_selector(v, name);
  }
  return true;
}

void end_sideline_drag(View& v, uint16_t row, uint16_t col) {
  auto d = v.drags.sideline;
  v.drags.sideline.reset();
  v.side.edge_dragging = false;
  // The width is stored once, at the end, and just when it differs from the width at the start.
  // Dragging out and back writes nothing.
  if (d && d->start_width != v.sideline_width) v.save_width();
  refresh_hover_affordances(v, row, col);
}

bool begin_border_drag(View& v, uint16_t row, uint16_t col, DragInstant now) {
  auto widths = feed_edge_widths(v);
  // The feed's left edge is the screen width minus the clamped feed width: 120 - 40 = column 80.
  if (!widths || row == 0 || col != v.cols() - widths->second) return false;
  v.drags.feed = FeedEdgeDrag{now, v.stored_feed_width};
  return true;
}

}  // namespace jiv::client
