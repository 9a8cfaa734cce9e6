#include "mux/questions/needs_paint.h"

#include "mux/view/overlay_paint.h"
#include "mux/view/view.h"

namespace jiv::client::questions {

needs_view::NeedsProjection needs_rows(const Desk& d) {
  static const std::vector<QuestionItem> kNone;
  return needs_view::needs_projection(d.mine_list, d.needs_slot ? d.needs_slot->items : kNone, d.fold_list);
}

needs_view::LoadState mine_state(const Desk& d) {
  if (d.mine_failed) return needs_view::LoadState::Unavailable;
  return d.mine_list ? needs_view::LoadState::Ready : needs_view::LoadState::Folding;
}

needs_view::LoadState events_state(const Desk& d) {
  if (d.fold_failed || (d.needs_error && !d.index_slot)) return needs_view::LoadState::Unavailable;
  if (!d.fold_list || (!d.needs_slot && !d.index_slot)) return needs_view::LoadState::Folding;
  return needs_view::LoadState::Ready;
}

std::vector<std::string> needs_lines(const Desk& d) {
  const auto p = needs_rows(d);
  const std::size_t shown = p.mine_shown + p.theirs_shown;
  const std::size_t selected = shown == 0 ? 0 : std::min(d.needs_selected, shown - 1);
  return needs_view::needs_overlay_lines(p, selected, mine_state(d), events_state(d));
}

void draw_needs_overlay(const View& v, const Desk& d, proto::Frame& grid) {
  if (v.overlays.open != Overlay::Answers || grid.cells.size() != std::size_t(grid.rows) * grid.cols) return;
  const auto [rows, cols] = v.content_dims();
  const overlay_paint::Area area{1, v.panel_w(), rows, cols};
  auto ch = chrome::Chrome::make("needs me", true).with_footer("q close");
  ch.fit_to(area.width > 2 ? area.width - 2u : 0u);
  const auto p = needs_rows(d);
  const std::size_t shown = p.mine_shown + p.theirs_shown;
  const std::size_t selected = shown == 0 ? 0 : std::min(d.needs_selected, shown - 1);
  // The selected row's line: after the title and MINE lines, or after the MINE block and its header.
  const std::size_t focus = selected < p.mine_shown ? selected + 2 : selected + 4;
  const auto lines = needs_view::needs_overlay_lines(p, selected, mine_state(d), events_state(d));
  overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, area, ch, lines, v.theme, shown > 0, focus);
}

}  // namespace jiv::client::questions
