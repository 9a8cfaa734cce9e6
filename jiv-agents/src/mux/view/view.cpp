/*
 * Turns the client's state into one screen of cells: it takes in layouts and pane frames, loads
 * and saves the view's preferences, and paints everything into a single grid. set_layout and
 * set_frame keep the pane data consistent, and compose_into later reads it, paints the panes first
 * and then lays the sideline, bars, boards and overlays over them. Widths come from panel_w and
 * content_dims, which share one ceiling so that the sideline and the feed leave room for the
 * panes. The deadline methods give the time of the next animation step. Throughout, a pane's
 * layout row y is drawn on screen row y + 1, below the tab bar, and its columns are shifted right
 * by the sideline's width.
 */
#include "mux/view/view.h"

#include "mux/settings/sideline_color.h"

#include "mux/view/board_hook.h"
#include "mux/view/frame_hooks.h"
#include "mux/view/bottom_row.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/sideline_select.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view_modals.h"

#include <algorithm>
#include <cstring>

#include "base/time_text/time_text.h"
#include "mux/records/listing.h"
#include "mux/view/lattice.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/pane_border.h"
#include "mux/view/width.h"

namespace jiv::client {

using proto::Cell;
using proto::Color;
using proto::Frame;
namespace flag = proto::cell_flags;

namespace {

// The smallest ceiling at which a density's sideline is shown at all; below it panel_w gives 0.
// With side_ceiling this means Slim needs 48 terminal columns, Regular 68 and Extended 80.
uint16_t density_min(Density d) {
  switch (d) {
    case Density::Slim: return 8;
    case Density::Regular: return 28;
    case Density::Extended: return 40;
  }
  return 28;
}

// The width a density starts with when none is stored. It may exceed what the terminal allows, so
// panel_w still cuts it to the ceiling.
uint16_t density_width(Density d) {
  switch (d) {
    case Density::Slim: return 16;
    case Density::Regular: return 28;
    case Density::Extended: return 85;
  }
  return 28;
}

// The widest the sideline may be on a terminal of `cols` columns.
uint16_t side_ceiling(uint16_t cols) {
  // Leaves the panes at least 40 columns and the sideline at most three fifths of the screen. The
  // first limit decides below 100 columns, the second above: 80 gives min(40, 48) = 40, 120 gives
  // min(80, 72) = 72, and 40 or fewer give 0.
  int m = std::min(std::max(int(cols) - 40, 0), 3 * int(cols) / 5);
  return static_cast<uint16_t>(m);
}

}  // namespace

View::View(uint16_t rows, uint16_t cols, std::string session, LayoutView layout,
           std::optional<std::filesystem::path> prefs)
    : rows_(rows), cols_(cols), session_(std::move(session)), layout_(std::move(layout)),
      prefs_(prefs ? *prefs : view_store::view_path()) {
  // One read serves every member: the file is read whole either way.
  view_store::StoreFile f = view_store::read_raw(prefs_);
  section_views = view_store::load(f);
  stored_section_views = section_views;
  density = view_store::density(f);
  sort = view_store::sort(f);
  stored_width = view_store::width(f);
  // The fallback uses the density just read, so density has to be loaded before this line.
  sideline_width = stored_width ? *stored_width : density_width(density);
  grouping = view_store::agent_group(f);
  card_head = view_store::card_head(f);
  manual_order = view_store::manual_order(f);
  pins = view_store::pinned(f);
  confirm_lifecycle = view_store::confirm_lifecycle(f);
  stored_feed_width = view_store::feed_width(f);
  feed_width = stored_feed_width ? *stored_feed_width : 40;
  bell.prefs = prefs_;
  bell.seen_mark = view_store::bell_seen_at(f);
  sideline_view = view_store::sideline_view(f);
  board_full = view_store::board_full(f);
  experimental_backlog_view = view_store::experimental_backlog_view(f);
}

void View::apply_settings(const std::filesystem::path& cwd) {
  hover_focus = mux_config::hover_focus_enabled(cwd);
  status_row = mux_config::status_row_enabled(cwd);
  resource_meter = mux_config::resource_meter_enabled(cwd);
  resource_meter_refresh = mux_config::resource_meter_refresh_secs(cwd);
  card_graph = mux_config::card_graph(cwd);
  org_panel.detailed = mux_config::load_readout_detailed(cwd);
  split_opens = mux_config::split_opens(cwd);
  card_layout = sideline_color::palette()->layout == sideline_color::Layout::Card;
  theme::Chosen chosen = theme::theme_for(cwd);
  theme = std::move(chosen.theme);
}

// ---- layout intake

void View::set_layout(LayoutView layout) {
  // Must be taken while the old layout is still in place, since sideline_after_layout uses it once
  // the new one has been moved in.
  const auto selected = selected_agent_name(*this);  // the sideline selection stays on its agent
  std::set<uint64_t> ids;
  for (const auto& p : layout.panes) ids.insert(p.id);
  // Frames and border memos of panes that are gone are dropped, so a later pane can't show them
  // and the two stores don't grow with closed panes.
  std::erase_if(frames_, [&](const auto& kv) { return !ids.contains(kv.first); });
  std::erase_if(edge_memo_, [&](const EdgeMemo& m) { return !ids.contains(m.pane); });
  std::set<std::string> keys;
  // A workspace is keyed by its canonical directory, or by its name when it has none. Squad
  // section views under any other key are dropped from memory here; nothing is written to the
  // preferences until save_sections runs.
  for (const auto& w : layout.workspaces) keys.insert(w.canonical_cwd.empty() ? w.name : w.canonical_cwd);
  std::erase_if(section_views, [&](const auto& kv) {
    return kv.first.kind == SectionKey::Kind::Squad && !keys.contains(kv.first.text);
  });
  layout_ = std::move(layout);
  ++layout_generation_;
  sideline_after_layout(*this, selected);
  settle_new_tab_watch();
}

bool View::set_frame(uint64_t pane, Frame frame) {
  // paint_panes copies rows by offset without checking the cell count, so a frame whose cells
  // don't match rows times cols has to be turned away here.
  if (frame.cells.size() != size_t(frame.rows) * frame.cols) return false;
  bool known = std::any_of(layout_.panes.begin(), layout_.panes.end(), [&](const PaneRect& p) { return p.id == pane; });
  // Refusing unknown panes, together with the clean-up in set_layout, keeps frames_ to panes of
  // the current layout. A frame that arrives before its pane's layout is lost, and the caller
  // learns it from the false.
  if (!known) return false;
  frames_[pane] = std::move(frame);
  return true;
}

// ---- metrics

uint16_t View::panel_w() const {
  // Gives the columns the sideline takes now: 0 when it is hidden or the ceiling is under the
  // density's minimum, otherwise the wanted width held between 8 and the ceiling. An Extended
  // sideline of 85 on 120 columns becomes 72.
  if (!sideline_shown) return 0;
  uint16_t m = side_ceiling(cols_);
  if (m < density_min(density)) return 0;
  return sideline_width < 8 ? 8 : std::min(sideline_width, m);
}

// The rows and columns left for panes, each at least 1. With 40 rows, 120 columns, a status row, a
// Regular sideline of 28 and a feed of 40, the feed's limit is min(72, 120 - 68) = 52, so it keeps
// its 40 and the panes get 38 rows by 52 columns.
std::pair<uint16_t, uint16_t> View::content_dims() const {
  const uint16_t ws = panel_w();
  uint16_t wf = 0;
  if (feed_open) {
    const uint16_t m = side_ceiling(cols_);
    int f = m;
    if (sideline_shown && m >= density_min(density)) {
      int ws2 = sideline_width < 8 ? 8 : std::min(sideline_width, m);
      // The sideline is served first: the feed may take only what remains after it and 40 pane
      // columns. A remainder under 8 leaves the feed no columns even though it is open.
      f = std::min(f, std::max(int(cols_) - (ws2 + 40), 0));
    }
    if (f >= 8) wf = feed_width < 8 ? 8 : static_cast<uint16_t>(std::min<int>(feed_width, f));
  }
  int s = rows_ >= 7 && status_row ? 1 : 0;
  int r = int(rows_) - 1 - s, c = int(cols_) - ws - wf;
  return {static_cast<uint16_t>(std::max(r, 1)), static_cast<uint16_t>(std::max(c, 1))};
}

// A selection claims the bottom row even when the status row is turned off. content_dims doesn't
// count the selection, so starting one doesn't resize the panes.
bool View::bottom_row_is_chrome() const {
  if (rows_ < 7) return false;
  if (selection) return true;
  return status_row;
}

std::optional<Instant> View::frame_deadline(Instant now) const {
  // The open yard's next pose, and the spinner's next frame while a working agent shows.
  const auto yard_due = yard_deadline(*this, now);
  const auto spin_due = spinner_deadline(now);
  // With one deadline missing the other is the answer, and with both missing the result is empty:
  // no animation needs a new frame.
  if (!yard_due || !spin_due) return yard_due ? yard_due : spin_due;
  return std::min(*yard_due, *spin_due);
}

// Empty unless the spinner has started and a working agent can be seen, so an idle screen asks for
// no repaint. Panes of the layout are searched first; the sideline rows are built only when no
// pane answered.
std::optional<Instant> View::spinner_deadline(Instant now) const {
  const auto& epoch = lattice::spin_epoch();
  if (!epoch) return std::nullopt;
  auto working = [](const proto::AgentRow& a) { return !a.exited && lattice::agent_state(a) == lattice::State::Working; };
  bool on_screen = false;
  for (const auto& a : layout_.agents)
    if (working(a) && a.pane_id)
      for (const auto& p : layout_.panes) on_screen = on_screen || p.id == *a.pane_id;
  if (!on_screen && sideline_view != SidelineView::Backlog && (table_rows_on || panel_w() > 0)) {
    const auto memo = painted_rows_shared();
    const Rows& painted = memo->rows;
    // One screen row is not available to the list, so only rows from scroll_offset up to rows_ - 1
    // further on count as visible. A working agent scrolled out of that window doesn't keep the
    // spinner going.
    size_t visible = rows_ > 1 ? rows_ - 1u : 0u;
    for (size_t i = scroll_offset; i < painted.rows.size() && i < scroll_offset + visible; ++i) {
      const DisplayRow& row = painted.rows[i];
      if (row.kind == DisplayRow::Kind::AgentItem && row.agent && working(*row.agent)) on_screen = true;
    }
  }
  if (!on_screen) return std::nullopt;
  using std::chrono::milliseconds;
  auto elapsed = std::chrono::duration_cast<milliseconds>(now - *epoch).count();
  if (elapsed < 0) elapsed = 0;
  // Frames change every 250 ms counted from the epoch, and the result lies strictly after now: 620
  // ms elapsed gives 750, and exactly 500 also gives 750. Counting from the epoch keeps the steps
  // from drifting with late calls.
  return *epoch + milliseconds(250 * (elapsed / 250 + 1));
}

// New content in the hovered pane makes the known link cells stale. The probe gets a fresh number,
// so a reply to the earlier one no longer matches in on_reply, and it falls due 50 ms later;
// frames that keep coming faster than that keep pushing it back.
void LinkHoverState::on_frame(uint64_t pane_id, Instant now) {
  if (!due || pane != pane_id) return;
  probe = ++next_probe;
  due = now + std::chrono::milliseconds(50);
  sent = false;
  link_cells.reset();
}

// Takes a reply only for the pane and probe number still being waited on. An empty cell list is a
// valid answer, meaning no link there: it clears the underline and still returns true.
bool LinkHoverState::on_reply(uint64_t pane_id, uint64_t probe_no, std::vector<std::pair<uint16_t, uint16_t>> cells) {
  if (!due || pane != pane_id || probe != probe_no) return false;
  link_pane = pane_id;
  if (cells.empty())
    link_cells.reset();
  else
    link_cells = std::move(cells);
  return true;
}

// ---- preferences

void View::stored(view_store::Saved s) {
  // A failed write is silent; only a file that could not be read is named, once,
  // since the operator's changes then stop being kept.
  if (s == view_store::Saved::Unreadable && !prefs_notice_shown_) {
    prefs_notice_shown_ = true;
    set_notice(kPrefsUnreadable);
  }
}

void View::save_width() {
  // The width becomes the stored one in memory before the write, so it holds for this run even
  // when the write fails.
  stored_width = sideline_width;
  stored(view_store::save_width(prefs_, sideline_width));
}
void View::save_density_preset() { stored(view_store::save_preset(prefs_, density, sort, sideline_width)); }
void View::save_sort() { stored(view_store::save_prefs(prefs_, density, sort)); }
void View::save_agent_group() { stored(view_store::save_agent_group(prefs_, grouping)); }
void View::save_card_head() { stored(view_store::save_card_head(prefs_, card_head)); }
void View::save_sideline_view() { stored(view_store::save_sideline_view(prefs_, sideline_view)); }
void View::save_confirm_lifecycle() { stored(view_store::save_confirm_lifecycle(prefs_, confirm_lifecycle)); }
void View::save_experimental_backlog_view() {
  stored(view_store::save_experimental_backlog_view(prefs_, experimental_backlog_view));
}

void View::set_notice(std::string text) {
  notice_ = std::move(text);
  // The steady clock keeps the three seconds right when the system time is changed. A newer notice
  // replaces the text and starts the time again.
  notice_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(3);
}
void View::save_sections() {
  stored_section_views = section_views;
  stored(view_store::save(prefs_, section_views));
}

// ---- composition

namespace {

// What an agent's state looks like on its pane's border. The colour serves both glyph and label,
// while attrs apply to the glyph alone; the label is painted without any.
struct Badge {
  char32_t glyph;
  std::string label;
  Color colour;
  uint8_t attrs;
};

// The first rule that fits decides: an exited agent, then the badge it reports, then the activity
// of its pane, and Idle when nothing else applies. No agent row means no badge, as for a plain
// shell.
std::optional<Badge> badge_for(const proto::AgentRow* row, const theme::Theme& th, Instant now) {
  if (!row) return std::nullopt;
  if (row->exited) {
    if (row->unmeasured) return Badge{U'?', "?", {}, flag::dim};
    return Badge{U'✗', "Stop", {}, flag::dim};
  }
  if (row->badge) {
    switch (*row->badge) {
      case proto::AgentBadge::working: return Badge{lattice::spinner(now), "Work", {}, flag::bold};
      case proto::AgentBadge::blocked: return Badge{U'▲', "Input", th.needs_you, flag::bold};
      case proto::AgentBadge::done:
        // A finished agent shows Done only until it has been seen; after that it reads as Idle.
        if (row->seen) return Badge{U'○', "Idle", {}, 0};
        return Badge{U'✓', "Done", {}, flag::bold};
    }
  }
  if (row->pane_activity == proto::PaneActivity::running) return Badge{lattice::spinner(now), "Work", {}, flag::bold};
  return Badge{U'○', "Idle", {}, 0};
}

// The first column from `c` before `end` whose mask lacks `bit`, or `end`. A
// screen's cells are nearly all inside panes, so runs of eight are passed over
// at once.
long first_clear(const uint8_t* line, long c, long end, uint8_t bit) {
  // The bit repeated in all eight bytes, so one comparison tests eight cells and byte order
  // doesn't matter. With the first gap at column 13 and c = 3, the word 3..10 passes, the word
  // 11..18 stops the loop, and the byte loop walks from 11 to 13. The bit must be a single one, as
  // the byte loop accepts any overlap.
  const uint64_t all = 0x0101010101010101ull * bit;
  for (; c + 8 <= end; c += 8) {
    uint64_t w;
    std::memcpy(&w, line + c, sizeof w);
    if ((w & all) != all) break;
  }
  while (c < end && (line[c] & bit)) ++c;
  return c;
}

// Sets `bits` in the `n` mask bytes from `line`, eight at a time.
void or_run(uint8_t* line, long n, uint8_t bits) {
  const uint64_t all = 0x0101010101010101ull * bits;
  long i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy allows an unaligned start, which a pane's first column often is. For 19 bytes two
    // words cover 16 and the loop below sets the last three.
    std::memcpy(&w, line + i, sizeof w);
    w |= all;
    std::memcpy(line + i, &w, sizeof w);
  }
  for (; i < n; ++i) line[i] = uint8_t(line[i] | bits);
}

bool box_char(char32_t c) {
  return c == U'─' || c == U'│' || c == U'╭' || c == U'╮' || c == U'╯' || c == U'╰';
}

// A painter's view of the grid: writes are clipped to it.
struct Canvas {
  Frame& g;
  // Coordinates are signed so that a position left of or above the grid can be tested instead of
  // wrapping to a huge index.
  bool on(long r, long c) const { return r >= 0 && c >= 0 && r < g.rows && c < g.cols; }
  // Does no check of its own: the caller must know that the position is on the grid, by on() or by
  // its loop bounds.
  Cell& at(long r, long c) { return g.cells[size_t(r) * g.cols + size_t(c)]; }
  void put(long r, long c, char32_t ch, Color fg, uint8_t flags) {
    if (!on(r, c)) return;
    at(r, c) = Cell{ch, fg, {}, flags};
  }
  // A right-aligned tag ending at column `last` of row `r`, when `room` holds it.
  void tag(long r, long last, long room, std::string_view text, uint8_t flags) {
    // Each code point is given one column. A tag longer than its room is left out whole, while one
    // that crosses the grid's side edge is cut there. "[+12]" ending at column 79 fills columns 75
    // to 79.
    std::u32string cps = chrome::code_points(text);
    if (room < long(cps.size()) || r < 0 || r >= g.rows) return;
    long c = last - long(cps.size()) + 1;
    for (char32_t ch : cps) {
      if (c >= 0 && c < g.cols) at(r, c) = Cell{ch, {}, {}, flags};
      ++c;
    }
  }
};

}  // namespace

Frame View::compose_at(Instant now) const {
  Frame grid;
  // compose_into resets every field of the grid, so a caller may pass the same Frame again and
  // reuse its cell storage.
  compose_into(now, grid);
  return grid;
}

void View::compose_into(Instant now, Frame& grid) const {
  grid.cursor_row = grid.cursor_col = 0;
  grid.cursor_visible = false;
  grid.scroll_offset = 0;
  // At least one row and one column, so that the cell vector is never empty.
  grid.rows = std::max<uint16_t>(rows_, 1);
  grid.cols = std::max<uint16_t>(cols_, 1);
  grid.cells.assign(size_t(grid.rows) * grid.cols, Cell{});
  const uint16_t ws = panel_w();
  // Painters report their close buttons between this call and take_close_spans at the end, so
  // every painter has to run inside that pair. Their order is also the stacking order: later ones
  // overwrite earlier ones.
  chrome::begin_close_spans();
  frame_hooks::begin_frame();

  // Base layer. The tab bar, the sideline panel, the bottom row, the feed and the
  // overlays are painted by their own painters; until they exist their regions stay blank.
  const bool table_fills = sideline_view == SidelineView::Agents && table_rows_on;
  // The agents table covers the pane area, so painting panes under it would be wasted.
  if (!table_fills) paint_panes(grid, ws, now);
  draw_sideline(*this, grid, now);
  draw_tab_bar(*this, grid, grid.cols);
  draw_bottom_row(*this, grid);
  // The full-screen backlog board over everything but the overlays, then its one popup.
  if (board && board_full)
    board_hook::paint_panes(*this, grid, {0, 0, grid.rows, grid.cols}, overlays.open == Overlay::BacklogBoard);
  if (board) board_hook::paint_popup(*this, grid);
  if (org && board_full) board_hook::paint_org(*this, grid, {0, 0, grid.rows, grid.cols});
  // The overlay layer: the yard and the peek, then the open modal, the move prompts and the row menu on top.
  // The needs overlay is the questions desk's: the client paints it over the composition.
  yard_hook::paint(*this, grid, now);
  paint_peek(*this, grid);
  paint_modals(*this, grid);
  paint_aux(*this, grid);
  // The bell's button, and its panel over everything else.
  bell_hook::paint(*this, grid);

  // The cursor: only over the focused pane's content, and only while nothing
  // else has the keys.
  const PaneRect* focus = nullptr;
  for (const auto& p : layout_.panes)
    if (p.id == layout_.focused_pane) focus = &p;
  auto fr = focus ? frames_.find(focus->id) : frames_.end();
  const bool aux_holds_keys = aux.popup || aux.keys_modal;  // the aux popup and the keys modal
  if (!selection && !aux_holds_keys && focus && fr != frames_.end()) {
    const proto::Rect& r = focus->rect;
    // The same border test as in paint_panes; if the two differed, the cursor would sit one cell
    // off the content.
    int b = r.rows >= 4 && r.cols >= 20 ? 1 : 0;
    int crows = std::max(int(r.rows) - 2 * b, 0), ccols = std::max(int(r.cols) - 2 * b, 0);
    // Held inside the pane's content even when the frame's cursor lies beyond it. A bordered pane
    // at y = 0 with the cursor on row 5 gives 0 + 1 + 1 + 5 = screen row 7.
    int row = r.y + b + 1 + std::min<int>(fr->second.cursor_row, std::max(crows - 1, 0));
    int col = left_chrome_w() + r.x + b + std::min<int>(fr->second.cursor_col, std::max(ccols - 1, 0));
    if (!table_rows_on && (layout_.area_rows != 0 || layout_.area_cols != 0)) {
      // Layout rows start at screen row 1, so the last one is area_rows itself, while columns
      // count from 0 and end at area_cols - 1.
      row = std::min<int>(row, std::max<int>(layout_.area_rows, 1));
      col = std::min<int>(col, left_chrome_w() + std::max(int(layout_.area_cols) - 1, 0));
    }
    grid.cursor_row = static_cast<uint16_t>(std::min(row, 65535));
    grid.cursor_col = static_cast<uint16_t>(std::min(col, 65535));
    grid.cursor_visible = fr->second.cursor_visible;
  }
  // The only thing a composition leaves in the view.
  close_chips_ = chrome::take_close_spans();
  frame_hooks::end_frame();
}

// Gathers the parts of a composition that change with time alone. The epoch seconds are read from
// the clock at the call, not derived from now; the yard's pose is filled in only while the yard is
// open.
ComposeClock View::compose_clock(Instant now) const {
  ComposeClock c;
  c.spinner = lattice::spinner(now);
  c.epoch = time_text::now_epoch_secs();
  c.stamp_live = row_stamps.stamp && row_stamps.stamp->until > now;
  c.pane_numbers = pane_numbers_until && now < *pane_numbers_until;
  if (yard_open(*this)) c.yard_pose = yard_frame(*this, now);
  return c;
}

namespace {

// Decides whether border_edges may reuse its memo. A field added to BorderLabels and drawn on the
// border has to be compared here too, or the border would keep showing its old value.
bool same_labels(const pane_border::BorderLabels& a, const pane_border::BorderLabels& b) {
  return a.glyph == b.glyph && a.badge == b.badge && a.title == b.title && a.model == b.model && a.branch == b.branch &&
         a.node == b.node && a.ctx == b.ctx;
}

}  // namespace

// Returns a reference into edge_memo_, which a later call for a new pane or set_layout may
// invalidate, so use it before either. The memo holds one entry per pane and is changed although
// the method is const.
const pane_border::Edges& View::border_edges(uint64_t pane, pane_border::BorderLabels labels, uint16_t cols,
                                             bool grip) const {
  // A pane's border is laid out again only when what it shows changed: between
  // two keys' echoes it is the same.
  auto it = std::find_if(edge_memo_.begin(), edge_memo_.end(), [&](const EdgeMemo& m) { return m.pane == pane; });
  if (it == edge_memo_.end()) it = edge_memo_.insert(edge_memo_.end(), EdgeMemo{pane, {}, 0, false, {}});
  if (it->edges.top.empty() || it->cols != cols || it->grip != grip || !same_labels(it->labels, labels)) {
    it->edges = pane_border::edges(labels, cols, grip);
    it->labels = std::move(labels);
    it->cols = cols;
    it->grip = grip;
  }
  return it->edges;
}

void View::paint_panes(Frame& grid, uint16_t ws, Instant now) const {
  Canvas cv{grid};
  const long R = grid.rows, C = grid.cols;
  const size_t n = size_t(R) * size_t(C);
  // One mask byte per screen cell tells whether a pane covers it, and whether that pane is focused
  // or bordered. The divider step relies on it to find the gaps between panes.
  enum : uint8_t { kPane = 1, kFocused = 2, kBordered = 4 };
  std::vector<uint8_t> mask(n, 0);
  auto bordered = [](const proto::Rect& r) { return r.rows >= 4 && r.cols >= 20; };
  // Focus is marked only while keys go to the panes, so no pane looks active when something else
  // takes them.
  const bool panes_keys = keys_to_panes();

  // 1. Masks and content.
  for (const auto& p : layout_.panes) {
    const proto::Rect& r = p.rect;
    const bool b = bordered(r);
    const bool focused = p.id == layout_.focused_pane && panes_keys;
    const uint8_t bits = uint8_t(kPane | (focused ? kFocused : 0) | (b ? kBordered : 0));
    const long c0 = long(r.x) + ws, c1 = std::min<long>(c0 + r.cols, C);
    for (long row = r.y + 1; row <= long(r.y) + r.rows && row < R; ++row) {
      if (c1 > c0) or_run(mask.data() + size_t(row) * C + c0, c1 - c0, bits);
    }
    auto f = frames_.find(p.id);
    // The mask is already set by now, so a pane still waiting for its first frame stays blank and
    // isn't mistaken for a gap.
    if (f == frames_.end()) continue;
    const Frame& fr = f->second;
    const int bb = b ? 1 : 0;
    const long top = long(r.y) + 1 + bb, left = long(r.x) + ws + bb;
    // A frame can differ in size from its pane, so only the part common to both is copied; span
    // then also stops at the screen's right edge.
    const long rows = std::min<long>(std::max(int(r.rows) - 2 * bb, 0), fr.rows);
    const long cols = std::min<long>(std::max(int(r.cols) - 2 * bb, 0), fr.cols);
    const long span = std::min(cols, C - left);
    if (span <= 0) continue;
    for (long i = 0; i < rows && top + i < R; ++i) {
      auto from = fr.cells.begin() + static_cast<std::ptrdiff_t>(size_t(i) * fr.cols);
      auto to = grid.cells.begin() + static_cast<std::ptrdiff_t>(size_t(top + i) * C + left);
      std::copy(from, from + span, to);
      // A wide character whose right half was cut off would print over the
      // border beside it and push the rest of the row one column right.
      Cell& last = *(to + (span - 1));
      if (span < fr.cols && !(last.flags & flag::wide_spacer) && chrome::char_cols(last.c) == 2) last.c = U' ';
    }
  }

  // 2. Frames of the bordered panes.
  for (const auto& p : layout_.panes) {
    const proto::Rect& r = p.rect;
    if (!bordered(r)) continue;
    const bool focused = p.id == layout_.focused_pane && panes_keys;
    const bool grip = layout_.panes.size() >= 2 && r.cols >= 5;
    const proto::AgentRow* row = nullptr;
    for (const auto& a : layout_.agents)
      if (a.pane_id == p.id) {
        row = &a;
        break;
      }
    std::optional<Badge> badge = badge_for(row, theme, now);
    const proto::PaneMeta* meta = proto::pane_meta_for(layout_.workspaces, p.id);
    pane_border::BorderLabels labels;
    if (badge) {
      labels.glyph = badge->glyph;
      labels.badge = badge->label;
    }
    labels.title = meta ? meta->label : "shell";
    if (row) labels.model = row->model ? row->model : row->harness;
    if (meta) {
      labels.branch = meta->branch;
      labels.node = meta->node;
      labels.ctx = meta->ctx;
    }
    const pane_border::Edges& e = border_edges(p.id, std::move(labels), r.cols, grip);
    // Walks one laid-out edge from the pane's left column and colours each character by its kind.
    // What no case changes stays dim in the default colour, which is how an unfocused border
    // looks.
    auto paint_edge = [&](const pane_border::Edge& edge, long srow) {
      long col = long(r.x) + ws;
      for (const auto& [ch, kind] : edge) {
        Color fg;
        uint8_t attrs = flag::dim;
        using K = pane_border::EdgeKind;
        switch (kind) {
          case K::Line:
            if (focused && box_char(ch)) fg = theme.border, attrs = 0;
            break;
          case K::Title:
            if (focused) fg = theme.brand, attrs = flag::bold;
            break;
          case K::Glyph:
            if (badge) fg = badge->colour, attrs = badge->attrs;
            break;
          case K::Badge:
            if (badge) fg = badge->colour, attrs = 0;
            break;
          default: break;
        }
        size_t w = ch < 0xA0 ? 1 : chrome::char_cols(ch);
        cv.put(srow, col, ch, fg, attrs);
        // A wide character owns two cells; the second is marked as a spacer so that it isn't taken
        // for a blank of its own.
        if (w == 2 && cv.on(srow, col + 1)) cv.at(srow, col + 1) = Cell{U' ', fg, {}, uint8_t(attrs | flag::wide_spacer)};
        col += long(w);
      }
    };
    paint_edge(e.top, long(r.y) + 1);
    paint_edge(e.bottom, long(r.y) + r.rows);
    Color side = focused ? theme.border : Color{};
    uint8_t side_attrs = focused ? 0 : flag::dim;
    // The corners belong to the top and bottom edges, so the sides cover only the rows between: a
    // pane of 4 rows at y = 0 has its edges on rows 1 and 4 and sides on 2 and 3.
    for (long srow = long(r.y) + 2; srow <= long(r.y) + r.rows - 1; ++srow) {
      cv.put(srow, long(r.x) + ws, U'│', side, side_attrs);
      cv.put(srow, long(r.x) + ws + r.cols - 1, U'│', side, side_attrs);
    }
  }

  // 3. The hovered link's underline.
  if (link_hover.link_pane && link_hover.link_cells)
    for (const auto& p : layout_.panes) {
      if (p.id != *link_hover.link_pane) continue;
      const int b = bordered(p.rect) ? 1 : 0;
      for (const auto& [lr, lc] : *link_hover.link_cells) {
        // Link cells count from the pane's content, so the border and the tab bar row are added.
        // Only the flag is set; the character and its colours stay.
        long srow = long(p.rect.y) + b + 1 + lr, scol = long(ws) + p.rect.x + b + lc;
        if (cv.on(srow, scol)) cv.at(srow, scol).flags |= flag::underline;
      }
    }

  // 4. Drag grips, only where there is more than one pane to drag among.
  if (layout_.panes.size() >= 2)
    for (const auto& p : layout_.panes) {
      const proto::Rect& r = p.rect;
      if (r.cols < 5) continue;
      const long srow = long(r.y) + 1;
      if (srow >= R) continue;
      // Centres the three dots: a pane 80 columns wide at x = 0 without a sideline has them at
      // columns 38 to 40.
      const long g = long(ws) + r.x + (r.cols - 3) / 2;
      const bool hot = hovered_grip == p.id;
      // The dots may land on one half of a wide character. Its other half, just left or just right
      // of the grip, is blanked first, since half a character would shift the rest of the row.
      if (g > 0 && g < C && (cv.at(srow, g).flags & flag::wide_spacer)) cv.at(srow, g - 1) = Cell{};
      if (g + 3 < C && (cv.at(srow, g + 3).flags & flag::wide_spacer)) cv.at(srow, g + 3) = Cell{};
      for (long k = 0; k < 3; ++k)
        if (g + k < C) cv.at(srow, g + k) = Cell{U'·', hot ? theme.brand : Color{}, {}, hot ? flag::bold : flag::dim};
    }

  // 5. Scroll tags.
  for (const auto& p : layout_.panes) {
    auto f = frames_.find(p.id);
    if (f == frames_.end() || f->second.scroll_offset == 0) continue;
    const int b = bordered(p.rect) ? 1 : 0;
    // The room is the content's width, so the tag ends just inside the right border and is left
    // out when the pane is too narrow for it.
    long room = long(p.rect.cols) - 2 * b;
    cv.tag(long(p.rect.y) + b + 1, long(ws) + p.rect.x + b + room - 1, room,
           "[+" + std::to_string(f->second.scroll_offset) + "]", flag::inverse);
  }

  // 6. Dividers between panes, and dots where this screen is larger than the layout's area.
  if (R >= 2 && ws < C) {
    const bool area = layout_.area_rows != 0 || layout_.area_cols != 0;
    auto m = [&](long r, long c) -> uint8_t {
      if (r < 0 || c < 0 || r >= R || c >= C) return 0;
      return mask[size_t(r) * C + c];
    };
    for (long r = 1; r < R; ++r) {
      // Most cells lie in a pane and are passed over; r and c are on the grid here.
      const uint8_t* line = mask.data() + size_t(r) * C;
      for (long c = ws; c < C; ++c) {
        c = first_clear(line, c, C, kPane);
        if (c == C) break;
        // Screen row 1 is layout row 0, hence r - 1. With an area of 30 rows, row 31 is the first
        // to be dotted. An area of 0 by 0 sets no limit.
        if (area && (r - 1 >= layout_.area_rows || c >= long(ws) + layout_.area_cols)) {
          cv.at(r, c) = Cell{U'·', {}, {}, flag::dim};
          continue;
        }
        const uint8_t nb[4] = {m(r, c - 1), m(r, c + 1), m(r - 1, c), m(r + 1, c)};
        // bn and pn note a bordered and an unbordered neighbour, fn a focused unbordered one. A
        // focused bordered pane already shows focus on its own frame, so the divider beside it
        // stays dim.
        bool bn = false, pn = false, fn = false;
        for (uint8_t x : nb) {
          bn = bn || ((x & kPane) && (x & kBordered));
          pn = pn || ((x & kPane) && !(x & kBordered));
          fn = fn || ((x & kFocused) && !(x & kBordered));
        }
        if (!bn && !pn) {
          cv.at(r, c) = Cell{};
          continue;
        }
        const bool v = (c > ws && (m(r, c - 1) & kPane)) || (m(r, c + 1) & kPane);
        const bool above = r > 1 && (m(r - 1, c) & kPane);
        const bool below = r + 1 < R && (m(r + 1, c) & kPane);
        // A pane to the left or right asks for a vertical line, one above or below for a
        // horizontal, and both together for a cross. A gap between two side-by-side panes has only
        // v set and becomes '│'.
        char32_t glyph = v && above ? U'┼' : above ? U'─' : v && below ? U'┼' : v ? U'│' : below ? U'─' : U' ';
        cv.at(r, c) = fn ? Cell{glyph, theme.border, {}, 0} : Cell{glyph, {}, {}, flag::dim};
      }
    }
  }

  // 8. Pane numbers, until their deadline passes.
  if (pane_numbers_until && now < *pane_numbers_until)
    for (const auto& p : layout_.panes) {
      const int b = bordered(p.rect) ? 1 : 0;
      long room = long(p.rect.cols) - 2 * b;
      // Ends at the same column as the scroll tag and is painted after it, so the pane number wins
      // where both are due.
      cv.tag(long(p.rect.y) + b + 1, long(ws) + p.rect.x + b + room - 1, room, "pane " + std::to_string(p.id),
             uint8_t(flag::inverse | flag::dim));
    }
}

}  // namespace jiv::client
