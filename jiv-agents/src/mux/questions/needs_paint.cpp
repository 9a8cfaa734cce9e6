/*
 * Turns the client's view and desk into the needs overlay: its rows, load states, selection and
 * painted frame. Drawing and selection both rebuild their rows through needs_rows, so
 * d.needs_selected indexes the same order in each. To keep the selection on its item,
 * answers_selected_id is read before the rows change and reanchor_answers is given that id
 * afterwards.
 */
#include "mux/questions/needs_paint.h"

#include <algorithm>

#include "mux/view/overlay_paint.h"
#include "mux/view/view.h"

namespace jiv::client::questions {

namespace {

using needs_view::LoadState;

std::size_t shown_rows(const needs_view::NeedsProjection& p) { return p.mine_shown + p.theirs_shown; }

// The check for no rows comes first because rows - 1 would wrap around on an unsigned zero.
std::size_t clamped(std::size_t selected, std::size_t rows) { return rows == 0 ? 0 : std::min(selected, rows - 1); }

// The rank is part of a need's id, so a need whose rank changes counts as a different row even
// though its key stays.
NeedsOverlayId id_of(const needs_view::NeedsOverlayRow& row) {
  if (const auto* m = std::get_if<needs_view::MineItem>(&row)) return {m->n};
  if (const auto* q = std::get_if<needs_view::QuestionItem>(&row)) return {q->id};
  const auto& n = std::get<needs_view::NeedRow>(row);
  return {NeedsOverlayId::Need{n.key, n.rank}};
}

}  // namespace

needs_view::NeedsProjection needs_rows(const View& v, const Desk& d) {
  // A static empty list lets both branches of the conditional yield an lvalue, so the held
  // questions are not copied just to be passed on.
  static const std::vector<QuestionItem> kNone;
  return needs_view::needs_projection(d.mine_list, d.needs_slot ? d.needs_slot->items : kNone, v.needs_queue());
}

LoadState mine_state(const Desk& d) {
  // A read in flight wins over a held list, so a refresh shows as folding.
  if (d.fold_inflight) return LoadState::Folding;
  return d.mine_list ? LoadState::Ready : LoadState::Unavailable;
}

LoadState needs_footer(const Desk& d) {
  if (d.needs_fetch_inflight || (!d.needs_first && !d.needs_slot)) return LoadState::Folding;
  // The index is required even when a listing is held: questions from the listing alone still give
  // Unavailable.
  if (!d.index_slot) return LoadState::Unavailable;
  const auto merged = questions_merged(d);
  return merged && !merged->empty() ? LoadState::Ready : LoadState::Unavailable;
}

std::size_t needs_shown_selection(const needs_view::NeedsProjection& p, std::size_t selected) {
  return clamped(selected, shown_rows(p));
}

std::size_t needs_focus_line(const needs_view::NeedsProjection& p, std::size_t s) {
  return s + 2 + (s >= p.mine_shown ? 2 : 0);
}

std::vector<std::string> needs_lines(const View& v, const Desk& d) {
  const auto p = needs_rows(v, d);
  return needs_view::needs_overlay_lines(p, needs_shown_selection(p, d.needs_selected), mine_state(d), needs_footer(d));
}

void draw_needs_overlay(const View& v, const Desk& d, proto::Frame& grid) {
  // The painters index cells by row and column, so a grid whose cell count does not match its size
  // is left untouched.
  if (v.overlays.open != Overlay::Answers || grid.cells.size() != std::size_t(grid.rows) * grid.cols) return;
  const auto [rows, cols] = v.content_dims();
  const overlay_paint::Area area{1, v.panel_w(), rows, cols};
  auto ch = chrome::Chrome::make("needs me", true).with_footer("q close");
  ch.fit_to(area.width > 2 ? area.width - 2u : 0u);
  const auto p = needs_rows(v, d);
  // One clamped selection feeds both the marker in the lines and the focus line, so the two cannot
  // point at different rows.
  const std::size_t selected = needs_shown_selection(p, d.needs_selected);
  const auto lines = needs_view::needs_overlay_lines(p, selected, mine_state(d), needs_footer(d));
  overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, area, ch, lines, v.theme, shown_rows(p) > 0,
                                    needs_focus_line(p, selected));
}

std::optional<NeedsOverlayId> answers_selected_id(const View& v, const Desk& d) {
  if (v.overlays.open != Overlay::Answers) return std::nullopt;
  const auto p = needs_rows(v, d);
  // No clamping here: an index past the rows has no item to follow, even though drawing shows the
  // last row as selected.
  if (d.needs_selected >= p.rows.size()) return std::nullopt;
  return id_of(p.rows[d.needs_selected]);
}

void reanchor_answers(View& v, Desk& d, const std::optional<NeedsOverlayId>& id) {
  if (v.overlays.open != Overlay::Answers) return;
  const auto p = needs_rows(v, d);
  if (p.rows.empty()) {
    d.needs_selected = 0;
    return;
  }
  if (id)
    for (std::size_t i = 0; i < p.rows.size(); ++i)
      if (id_of(p.rows[i]) == *id) {
        d.needs_selected = i;
        return;
      }
  // Reached without an id or when no row matches it.
  d.needs_selected = clamped(d.needs_selected, p.rows.size());
}

}  // namespace jiv::client::questions
