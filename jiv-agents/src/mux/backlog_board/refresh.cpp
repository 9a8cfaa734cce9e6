#include "mux/backlog_board/refresh.h"

#include <exception>

#include <fmt/format.h>

#include "board/backlog_model/board.h"
#include "board/backlog_model/search.h"
#include "board/backlog_view/scope.h"
#include "board/search_query/search_query.h"
#include "board/store_client/store_client.h"
#include "mux/backlog_board/panes.h"
#include "mux/backlog_board/render.h"
#include "mux/view/board_hook.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/view.h"

namespace jiv::client::backlog_board {

namespace {

using namespace std::chrono_literals;
constexpr auto kKickSpacing = 2s;
constexpr auto kFullFoldEvery = 30s;
constexpr auto kPaintWindow = 30s;

bool before(const std::optional<Instant>& at, Instant now, std::chrono::steady_clock::duration d) {
  return at && now - *at < d;
}

// Flushes the painter's timings once its window is 30 seconds old and held a paint.
void flush_paint_stats(BoardView& b, const BoardChannel& tx, Instant now) {
  PaintStats& s = b.paint_stats;
  if (s.paints == 0 || now - s.window_start < kPaintWindow) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - s.window_start).count();
  const double avg_ms = double(s.total_us / s.paints) / 1000.0;
  const double max_ms = double(s.max_us) / 1000.0;
  const std::string line =
      fmt::format("backlog board paint: {} paints in {}s, avg {:.1f}ms, max {:.1f}ms", s.paints, secs, avg_ms, max_ms);
  s = PaintStats{now, 0, 0, 0};
  if (tx.log) tx.log(line);
}

// The org board sits above this area: choosing it is the sideline's view,
// stored, with the backlog board dropped; the client's loop then opens the board.
void open_org_board(View& v) {
  v.board.reset();
  if (v.overlays.open == Overlay::BacklogBoard) v.overlays.open.reset();
  v.sideline_view = SidelineView::Org;
  v.save_sideline_view();
}

void drop_messages_board(View& v) {
  if (v.overlays.open == Overlay::Messages) v.overlays.open.reset();
}

// The new board replaces the shown one unless it is an empty failure over a board already on screen.
void take_board(BoardView& b, backlog_model::Board next) {
  b.errors = next.errors;
  if (next.lanes.empty() && !next.errors.empty() && b.board) return;
  b.board = std::move(next);
  ++b.board_epoch;
}

void paint_hook(const View& v, proto::Frame& g, board_hook::Area a, bool focused) {
  backlog_panes::paint(*v.board, {g.cells, g.rows, g.cols, v.theme}, {a.top, a.left, a.height, a.width}, focused);
}

// At most one popup: the key help, else the facet filter, else the column picker.
void popup_hook(const View& v, proto::Frame& g) {
  const BoardView& b = *v.board;
  std::optional<popup::Popup> p;
  if (b.show_keys) p = board_keys_popup();
  if (!p) p = facet_popup(b);
  if (!p) p = colpick_popup(b);
  if (p) overlay_paint::draw_popup_overlay(g.cells, g.rows, g.cols, *p, g.rows, g.cols, v.theme);
}

// The view paints the board through these; installing them here, in the unit
// the loop's kick lives in, puts them in every program that can open a board.
[[maybe_unused]] const bool g_board_hook_installed = (board_hook::install({&paint_hook, &popup_hook}), true);

}  // namespace

FoldTools FoldTools::real() {
  FoldTools t;
  t.version = [](const std::filesystem::path& g) { return store_client::version(g); };
  t.gather = [](const std::filesystem::path& g, std::vector<proto::AgentRow> agents) {
    return backlog_model::gather(g, std::move(agents));
  };
  t.search_sources = [](backlog_model::Inputs& in, bool q) { backlog_model::read_search_sources(in, q); };
  t.graph = [] { return backlog_view::graph_path(); };
  return t;
}

bool query_needs_questions(const std::optional<std::string>& q) {
  if (!q) return false;
  auto parsed = search_query::parse(*q, false, search_query::now_secs());
  return parsed && parsed->wants_questions();
}

void run_fold(const KickParams& p, const BoardChannel& tx) {
  const FoldTools& tools = *tx.tools;
  const std::filesystem::path graph = tools.graph();
  std::optional<int64_t> probed;
  try {
    if (auto v = tools.version(graph)) probed = *v;
  } catch (const std::exception&) {
    // "the version probe task failed": a probe error never takes the shortcut, and its text is dropped.
  }
  if (!p.force && p.recent && probed && p.store_version && *p.store_version == *probed) {
    tx.send(p.generation, Unchanged{});
    return;
  }
  // The gather runs the claim sweep and catches a failing worker into its one error line.
  backlog_model::Inputs inputs;
  try {
    inputs = tools.gather(graph, p.agents);
  } catch (const std::exception& e) {
    inputs = backlog_model::Inputs{};
    inputs.errors.push_back(std::string("the model gather task failed: ") + e.what());
  }
  tools.search_sources(inputs, p.needs_questions);
  tx.send(p.generation, Fold{std::move(inputs)});  // a closed channel drops it silently
}

void maybe_kick(View& v, const BoardChannel& tx, Instant now) {
  if (!v.board) return;
  BoardView& b = *v.board;
  flush_paint_stats(b, tx, now);
  if (b.in_flight) return;
  if (!b.kick_now && before(b.last_kick, now, kKickSpacing)) return;
  b.kick_now = false;
  b.in_flight = true;
  b.last_kick = now;
  KickParams p;
  p.store_version = b.store_version;
  p.agents = v.layout().agents;
  p.generation = b.generation;
  p.force = b.reread;
  p.recent = before(b.last_fold, now, kFullFoldEvery);
  p.needs_questions = query_needs_questions(b.query.q);
  tx.start([p = std::move(p), tx]() { run_fold(p, tx); });
}

void apply_fold(View& v, uint64_t generation, BoardMsg msg, Instant now) {
  if (!v.board || v.board->generation != generation) return;
  BoardView& b = *v.board;
  std::optional<std::string> notice;
  if (std::holds_alternative<Unchanged>(msg)) {
    b.in_flight = false;
  } else if (auto* n = std::get_if<Notice>(&msg)) {
    b.reread = true;
    b.kick_now = true;
    notice = std::move(n->text);
  } else {
    auto& inputs = std::get<Fold>(msg).inputs;
    b.in_flight = false;
    b.reread = false;
    b.last_fold = now;
    b.store_version = inputs.store_version;
    b.inputs = std::move(inputs);
    auto query = b.query.to_query();
    if (!query) return;
    backlog_model::Board next = backlog_model::board(*b.inputs, *query);
    std::optional<std::string> chosen;
    if (b.restore_focus) {
      chosen = b.restore_focus;
      // A board without lanes keeps the saved card pending for a later fold.
      if (!next.lanes.empty()) b.restore_focus.reset();
    } else {
      chosen = focused_id(b);
    }
    take_board(b, std::move(next));
    focus_card(b, chosen);
  }
  backlog_panes::sync_doc(b);
  if (notice) v.set_notice(std::move(*notice));
}

void rederive(BoardView& b) {
  if (!b.inputs) return;
  auto query = b.query.to_query();
  if (!query) return;
  take_board(b, backlog_model::board(*b.inputs, *query));
}

void save_board_prefs(View& v) {
  if (!v.board) return;
  BoardView& b = *v.board;
  b.restore_focus.reset();
  view_store::BoardQueryPrefs p;
  p.lanes = lane_word(b.query.lanes);
  p.view = b.query.list ? "list" : "kanban";
  p.q = b.query.q;
  p.sets = b.query.facets;
  p.sel = focused_id(b);
  v.note_saved(view_store::save_board_query(v.prefs_path(), p));
}

void backlog_board_open_fresh(View& v, Instant now) {
  const uint64_t generation = v.board ? v.board->generation + 1 : 0;
  auto fresh = std::make_shared<BoardView>(BoardView::make(generation, v.prefs_path(), now));
  if (auto saved = view_store::load_board_query(v.prefs_path())) {
    QueryState q;
    q.lanes = saved->lanes == "epic" ? LaneMode::Epic : saved->lanes == "none" ? LaneMode::None : LaneMode::Project;
    q.list = saved->view == "list";
    if (saved->q && !saved->q->empty()) q.q = saved->q;
    q.facets = restore_sets(saved->sets);
    // A saved query that no longer builds is dropped whole, its card included.
    if (q.to_query()) {
      fresh->query = std::move(q);
      fresh->restore_focus = saved->sel;
    }
  }
  v.board = std::move(fresh);
}

void open_pref_gated(View& v, Instant now) {
  if (!v.experimental_backlog_view) {
    v.set_notice(kBoardOff);
    return;
  }
  backlog_board_open_fresh(v, now);
  v.sideline_view = SidelineView::Backlog;
  v.save_sideline_view();
}

void cycle_sideline_view(View& v, Instant now) {
  drop_messages_board(v);
  switch (v.sideline_view) {
    case SidelineView::Messages:
      if (v.experimental_backlog_view) return open_pref_gated(v, now);
      open_org_board(v);
      return;
    case SidelineView::Backlog: open_org_board(v); return;
    case SidelineView::Org:
      v.sideline_view = SidelineView::Agents;
      v.save_sideline_view();
      return;
    case SidelineView::Agents:
      v.sideline_view = SidelineView::Messages;
      v.save_sideline_view();
      return;
  }
}

void fold_once(View& v, const FoldTools& tools, Instant now) {
  if (v.sideline_view != SidelineView::Backlog || !v.experimental_backlog_view) return;
  backlog_board_open_fresh(v, now);
  const std::filesystem::path graph = tools.graph();
  backlog_model::Inputs inputs = tools.gather(graph, v.layout().agents);
  tools.search_sources(inputs, query_needs_questions(v.board->query.q));
  apply_fold(v, v.board->generation, Fold{std::move(inputs)}, now);
}

}  // namespace jiv::client::backlog_board
