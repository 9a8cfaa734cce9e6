#include "mux/input/mouse_drag.h"

#include <fmt/format.h>

#include "mux/input/dispatch.h"
#include "mux/input/internal/mouse_event.h"
#include "mux/input/row_menu.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"

namespace jiv::client {

namespace {

using namespace mouse_event;
using proto::Value;

constexpr auto kHold = std::chrono::milliseconds(500);

// A menu or modal that takes all input: a hold never opens a menu over it.
bool menu_usurping_open(const View& v) {
  const auto& o = v.overlays;
  return o.launcher_open || o.row_menu || o.confirm || o.move_pick || o.create_input || o.name_modal || o.move_to ||
         o.recruit_input || o.open || o.org_block;
}

std::optional<std::string> tab_release(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e,
                                       MouseInstant now) {
  TabDrag d = *s.tab_drag;
  s.tab_drag.reset();
  d.last = now;
  if (!menu_usurping_open(v) && held_long_enough(d.start, d.moved, now)) {
    if (!open_tab_menu_by_id(v, d.tab, e.row, e.col)) v.set_notice("no menu on the held tab");
    return std::nullopt;
  }
  // The tab shown never joins another: only a drop of another tab is a join.
  if (d.target && active_squad_active_tab_id(v) != d.tab)
    return send_command(io,
                        proto::Command{proto::CommandVariant::JoinTab,
                                       {Value(d.tab), Value(d.target->first), Value(d.target->second)}},
                        "tab join");
  if (strip_at(v, e.row, e.col))
    return send_command(io, proto::Command{proto::CommandVariant::SelectTab, {Value(d.tab)}}, "tab select");
  return std::nullopt;
}

// A tab press held still: the release opens its menu; else it drops or clicks.
DragStep tab_gesture(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (is(e, K::Drag)) {
    s.tab_drag->last = now;
    s.tab_drag->moved = true;
    return {true, std::nullopt};
  }
  if (is(e, K::Release)) return {true, tab_release(v, s, io, e, now)};
  s.tab_drag.reset();
  return {};
}

}  // namespace

bool held_long_enough(MouseInstant press, bool moved, MouseInstant now) {
  if (moved) return false;
  const auto elapsed = now > press ? now - press : MouseInstant::duration::zero();
  return elapsed >= kHold;
}

void begin_tab_drag(MouseState& s, uint64_t tab, MouseInstant now) { s.tab_drag = TabDrag{tab, now, now, {}, false}; }

DragStep offer_to_gestures(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (s.tab_drag) {
    DragStep step = tab_gesture(v, s, io, e, now);
    if (step.consumed) return step;
  }
  return {};
}

bool open_tab_menu_by_id(View& v, uint64_t tab, uint16_t row, uint16_t col) {
  for (const auto& w : v.layout().workspaces)
    for (size_t i = 0; i < w.tabs.size(); ++i) {
      if (w.tabs[i].id != tab) continue;
      const bool viewed = active_squad_active_tab_id(v) == tab;
      v.overlays.row_menu = row_menu::build_tab_menu(i, w.tabs[i], popup::PopupAnchor::At{row, col}, viewed);
      v.overlays.row_menu_text.clear();
      return true;
    }
  return false;
}

bool open_tab_menu(View& v, uint16_t row, uint16_t col) {
  const auto tab = tab_cell_at(v, row, col);
  return tab && open_tab_menu_by_id(v, *tab, row, col);
}

}  // namespace jiv::client
