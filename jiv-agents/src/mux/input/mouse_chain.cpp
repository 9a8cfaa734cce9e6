#include "mux/input/mouse_chain.h"

#include <fmt/format.h>

#include <algorithm>

#include "mux/backlog_board/board_view.h"
#include "mux/bell/panel.h"
#include "mux/input/aux.h"
#include "mux/input/chrome_actions.h"
#include "mux/input/dispatch.h"
#include "mux/input/internal/mouse_event.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/menu_exec.h"
#include "mux/input/mouse_boards.h"
#include "mux/input/modal_keys.h"
#include "mux/input/router.h"
#include "mux/input/row_menu.h"
#include "mux/input/scanner.h"
#include "mux/input/settings_keys.h"
#include "mux/styled/paint.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/drop_zones.h"
#include "mux/view/hover.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/sideline_select.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"
#include "mux/view/view_modals.h"
#include "os/env/env.h"

namespace jiv::client {

namespace {

using proto::ClientMsg;
using proto::ClientVariant;
using proto::Value;

std::string_view kind_name(MouseK k) {
  switch (k) {
    case MouseK::Press:
      return "Press";
    case MouseK::Release:
      return "Release";
    case MouseK::Drag:
      return "Drag";
    case MouseK::Move:
      return "Move";
    case MouseK::WheelUp:
      return "WheelUp";
    case MouseK::WheelDown:
      return "WheelDown";
  }
  return "";
}

std::string_view button_name(MouseB b) {
  switch (b) {
    case MouseB::Left:
      return "Left";
    case MouseB::Middle:
      return "Middle";
    case MouseB::Right:
      return "Right";
  }
  return "";
}

MouseOutcome failed(std::string text) { return MouseOutcome{MouseOutcome::Kind::Error, std::move(text)}; }
MouseOutcome detach() { return MouseOutcome{MouseOutcome::Kind::Detach, {}}; }

// ---- the screen underneath

// The feed panel's width: the columns right of the pane area while it is open.
uint16_t feed_panel_w(const View& v) {
  if (!v.feed_open) return 0;
  const int w = int(v.cols()) - v.panel_w() - v.content_dims().second;
  return w > 0 ? static_cast<uint16_t>(w) : 0;
}

bool on_chrome_bottom_row(const View& v, const proto::MouseEvent& e) {
  return v.bottom_row_is_chrome() && v.rows() > 0 && e.row == v.rows() - 1;
}


std::optional<std::string> focus_pane(DispatchIo& io, uint64_t pane) {
  return send_command(io, proto::Command{proto::CommandVariant::FocusPane, {Value(pane)}}, "focus");
}

// The boards' handlers as the pre-pass reaches them. A backlog link opens only
// on the plain board: no keys popup, facet popup or column picker over it.
boards::BoardHandlers board_handlers(const View& v, MouseIo& m) {
  boards::BoardHandlers h;
  h.org_mouse = m.org_board;
  h.backlog_plain = [&v] { return v.board && !v.board->show_keys && !v.board->facet_popup && !v.board->colpick; };
  h.link_at = [](uint16_t row, uint16_t col) { return backlog_style::span_at(row, col); };
  h.open_link = m.node_link;
  return h;
}

// Whether the event lies on the board the sideline shows as `tab`, left of the
// sideline's border and off the chrome's bottom row.
bool on_sideline_board(const View& v, SidelineView tab, const proto::MouseEvent& e) {
  const uint16_t w = sideline_paint_w(v);
  return !v.board_full && v.sideline_view == tab && w > 0 && e.col + 1 < w && !on_chrome_bottom_row(v, e);
}

// General routing: the wheel over the sideline, then the pane under the pointer.
std::optional<std::string> general_routing(View& v, MouseIo& m, const proto::MouseEvent& e) {
  const uint16_t w = v.panel_w();
  if (is_wheel_event(e) && w > 0 && e.col < w) {
    scroll_sideline(v, e.kind.kind == MouseK::WheelDown);
    return std::nullopt;
  }
  // The wheel over the feed (its border column included) is the feed's, never a pane's.
  if (const uint16_t fw = feed_panel_w(v); is_wheel_event(e) && fw > 0 && e.col >= v.cols() - fw) return std::nullopt;
  const auto cell = content_at(v, e.row, e.col);
  if (!cell) return std::nullopt;
  if (is_event(e, MouseK::Press)) {
    v.overlays.feed_focus = false;
    v.hover.focus_target.reset();
    if (auto bad = focus_pane(m.io, cell->pane)) return bad;
  }
  const ClientMsg msg{ClientVariant::Mouse,
                      {Value(cell->pane), Value(proto::MouseEvent{cell->row, cell->col, e.kind})}};
  return send_message(m.io, msg, "mouse");
}

// The left press, tried against the chrome before it reaches a pane.
std::optional<std::string> press_chain(View& v, MouseIo& m, const proto::MouseEvent& e, MouseInstant now) {
  const uint16_t fw = feed_panel_w(v);
  if (fw > 0 && e.col > v.cols() - fw && !on_chrome_bottom_row(v, e)) {
    v.overlays.feed_focus = true;
    return std::nullopt;
  }
  // The backlog board in the sideline: the press gives it the keyboard and opens the link under it.
  if (v.board && on_sideline_board(v, SidelineView::Backlog, e)) {
    if (!v.overlays.open) v.overlays.open = Overlay::BacklogBoard;
    auto h = board_handlers(v, m);
    boards::backlog_link_click(v, h, false, e);
    return std::nullopt;
  }
  // A node id painted as a link in the last complete frame opens that node.
  if (m.node_link && is_event(e, MouseK::Press))
    if (auto node = backlog_style::span_at(e.row, e.col)) {
      m.node_link(*node);
      return std::nullopt;
    }
  if (const auto tab = tab_cell_at(v, e.row, e.col)) {
    begin_tab_drag(m.state, *tab, now);
    return std::nullopt;
  }
  if (auto source = row_drag_source_at(v, e.row, e.col)) {
    begin_row_drag(v, std::move(*source), now);
    return std::nullopt;
  }
  if (auto held = press_hold_row_at(v, e.row, e.col)) {
    v.drags.hold = PressHold{held->first, std::move(held->second), now};
    return std::nullopt;
  }
  if (auto hit = chrome_hit(v, e.row, e.col)) return apply_hit(v, m.io, std::move(*hit));
  if (const auto pane = grip_at(v, e.row, e.col)) {
    v.drags.pane = PaneDrag{now, std::nullopt, *pane, false};
    return std::nullopt;
  }
  if (const auto seam = seam_at(v, e.row, e.col)) {
    begin_seam_drag(v, *seam, now);
    return std::nullopt;
  }
  if (const auto pane = border_pane_at(v, e.row, e.col)) {
    v.overlays.feed_focus = false;
    v.hover.focus_target.reset();
    return focus_pane(m.io, *pane);
  }
  if (on_sideline_border(v, e.row, e.col)) {
    v.drags.sideline = SidelineEdgeDrag{now, v.panel_w()};
    return std::nullopt;
  }
  if (begin_border_drag(v, e.row, e.col, now)) return std::nullopt;
  return general_routing(v, m, e);
}

// A right press opens the menu under the pointer: a tab's, a sideline row's, or
// the menu of the agent in the pane; with none, the press goes to the pane.
bool open_menu_under(View& v, const proto::MouseEvent& e) {
  if (menu_usurping_open(v)) return false;
  if (open_tab_menu(v, e.row, e.col)) return true;
  if (const auto index = sideline_geom::sideline_row_at(v, e.row, e.col))
    if (open_row_menu(v, *index, anchor_at(e), row_menu::builders())) return true;
  return open_pane_menu(v, anchor_at(e), row_menu::builders());
}

std::optional<std::string> screen_underneath(View& v, MouseIo& m, const proto::MouseEvent& e, MouseInstant now) {
  if (v.org && m.org_board) {
    if (on_sideline_board(v, SidelineView::Org, e)) {
      auto h = board_handlers(v, m);
      auto out = boards::org_in_sideline(v, m.io, h, e);
      if (out.kind == MouseOutcome::Kind::Error) return std::move(out.error);
      return std::nullopt;
    }
    // A press elsewhere hands the keyboard back to the panes.
    if (is_event(e, MouseK::Press) && v.overlays.open == Overlay::OrgBoard) v.overlays.open.reset();
  }
  if (e.kind.kind == MouseK::Move) {
    on_hover(v, e.row, e.col, now);
    return std::nullopt;
  }
  if (is_event(e, MouseK::Press)) return press_chain(v, m, e, now);
  if (is_event(e, MouseK::Press, MouseB::Right) && open_menu_under(v, e)) return std::nullopt;
  return general_routing(v, m, e);
}

// The sideline over the whole screen: the wheel scrolls it, and a press right
// of the table's last usable column acts on that column.
std::optional<std::string> full_sideline_mouse(View& v, MouseIo& m, const proto::MouseEvent& e) {
  if (is_wheel_event(e)) {
    scroll_sideline(v, e.kind.kind == MouseK::WheelDown);
    return std::nullopt;
  }
  if (!is_event(e, MouseK::Press) || e.row == 0) return std::nullopt;
  const int w = std::max<int>(sideline_paint_w(v), 1);
  const auto col = static_cast<uint16_t>(std::min<int>(e.col, std::max(w - 2, 0)));
  if (auto hit = chrome_hit(v, e.row, col)) return apply_hit(v, m.io, std::move(*hit));
  return std::nullopt;
}

// ---- the overlays

MouseOutcome flowed(Result<DispatchFlow, std::string> r) {
  if (!r) return failed(std::move(r.error()));
  if (*r == DispatchFlow::Detach) return detach();
  return {};
}

// Hover moves a popup's selection onto the row under the pointer.
void hover_select(popup::Popup& p, std::optional<size_t> hit) {
  const size_t n = p.targets().size();
  if (hit && n > 0) p.select(std::min(*hit, n - 1));
}

// The open row menu takes every event: hover moves its selection, a click runs
// a row, a click elsewhere closes it, a right click re-targets it.
std::optional<std::string> row_menu_mouse(View& v, MouseIo& m, const proto::MouseEvent& e) {
  auto& menu = *v.overlays.row_menu;
  const auto hit = row_menu_hit(v, e.row, e.col);
  if (e.kind.kind == MouseK::Move) {
    hover_select(menu.popup, hit);
    return std::nullopt;
  }
  if (is_event(e, MouseK::Press)) {
    if (hit) {
      menu.popup.select(*hit);
      return row_menu::row_menu_execute_selected(v, m.io, m.input.menus);
    }
    if (!row_menu_block_contains(v, e.row, e.col)) v.overlays.row_menu.reset();
    return std::nullopt;
  }
  if (is_event(e, MouseK::Press, MouseB::Right) && !row_menu_block_contains(v, e.row, e.col)) {
    const auto index = sideline_geom::sideline_row_at(v, e.row, e.col);
    const bool opened = open_tab_menu(v, e.row, e.col) || (index ? open_row_menu(v, *index, anchor_at(e), row_menu::builders())
                                                                 : open_pane_menu(v, anchor_at(e), row_menu::builders()));
    if (!opened) v.overlays.row_menu.reset();
  }
  return std::nullopt;
}

// The keys modal: a click runs a row or, outside, closes it; the wheel scrolls it by 3.
MouseOutcome keys_modal_mouse(View& v, MouseIo& m, const proto::MouseEvent& e) {
  auto& p = v.aux.keys_modal->popup;
  const auto placed = p.render(v.rows(), v.cols());
  const auto hit = placed.target_at(e.row, e.col);
  if (is_event(e, MouseK::Press)) {
    if (hit) {
      p.select(*hit);
      return flowed(keys_modal::keys_modal_execute_selected(v, m.scanner, m.aux));
    }
    if (!placed.contains(e.row, e.col)) settings_modal::dismiss_keys_modal(v);
  } else if (e.kind.kind == MouseK::Move) {
    if (hit) p.select(*hit);
  } else if (e.kind.kind == MouseK::WheelUp) {
    p.scroll = p.scroll > 3 ? p.scroll - 3 : 0;
  } else if (e.kind.kind == MouseK::WheelDown) {
    p.scroll += 3;
  }
  return {};
}

// The aux popup (the sideline menu, the settings pages): a tab click switches
// tabs, a row click runs the row, a click outside closes the popup.
MouseOutcome aux_mouse(View& v, MouseIo& m, const proto::MouseEvent& e) {
  auto& p = v.aux.popup->popup;
  const auto placed = p.render(v.rows(), v.cols());
  const auto hit = placed.target_at(e.row, e.col);
  if (e.kind.kind == MouseK::Move) {
    hover_select(p, hit);
    return {};
  }
  if (!is_event(e, MouseK::Press)) return {};
  if (settings_modal::tap_tab(v, e.col, e.row)) return {};
  if (hit) {
    if (!settings_modal::row_tap_allowed(v, *hit)) return {};
    p.select(*hit);
    return flowed(aux_execute_selected(v, m.aux));
  }
  if (!placed.contains(e.row, e.col)) {
    v.aux.lanes.clear_entry();
    // Answers still in flight for the closed popup are dropped.
    v.aux.drop_theme_import();
    v.aux.popup.reset();
  }
  return {};
}

// The Esc tap behind a close chip: the overlay router gets Esc; with no taker
// the feed panel closes; otherwise the held Esc and chord are flushed.
MouseOutcome esc_tap(View& v, MouseIo& m, MouseInstant now) {
  using R = overlay_keys::Routed::Kind;
  const overlay_keys::RouteCtx ctx{v, m.io, m.aux, m.input, m.scanner, now};
  auto r = overlay_keys::route(ctx, "\x1b");
  if (r.kind == R::Error) return failed(std::move(r.error));
  if (r.kind == R::TakenDetach) return detach();
  if (r.kind == R::NotTaken && v.feed_open) {
    v.feed_open = false;
    v.overlays.feed_focus = false;
    if (auto failed_send = send_resize(v, m.io, "resize")) return failed(std::move(*failed_send));
    return {};
  }
  // An Esc an overlay holds as the possible start of a sequence is a lone Esc now.
  auto flushed = overlay_keys::flush_lone_esc(ctx);
  if (flushed.kind == R::Error) return failed(std::move(flushed.error));
  if (flushed.kind == R::TakenDetach) return detach();
  if (auto chord = m.scanner.flush_chord())
    if (auto bad = overlay_keys::flush_released_chord(ctx, *chord)) return failed(std::move(*bad));
  return {};
}

bool on_close_chip(const View& v, const proto::MouseEvent& e) {
  for (const auto& z : v.close_chips())
    if (z.row == e.row && e.col >= z.col && e.col < z.col + z.width) return true;
  return false;
}

bool plain_move(const mouse::Report& r) { return r.first.kind.kind == MouseK::Move && !r.second; }

// Nothing but the screen underneath would see a move: no overlay, modal or gesture.
bool bare_screen(const View& v, const MouseState& s) {
  const auto& d = v.drags;
  return !s.swallow_until_release && !v.aux.keys_modal && !v.overlays.row_menu && !v.aux.popup &&
         !gesture_in_progress(v, s) && !d.sideline && !d.feed && !active_overlay_layout(v);
}

// One event through the chain; a detach or an error ends the batch.
MouseOutcome one_event(View& v, MouseIo& m, const mouse::Report& r, MouseInstant now) {
  const proto::MouseEvent& e = r.first;
  MouseState& s = m.state;
  if (m.trace) m.trace(mouse_trace_line(r));
  const bool left_release = is_event(e, MouseK::Release);
  if (r.second && !s.swallow_until_release && !(left_release && gesture_in_progress(v, s))) return {};
  if (s.swallow_until_release) {
    if (left_release) s.swallow_until_release = false;
    return {};
  }
  if (is_event(e, MouseK::Press) && on_close_chip(v, e)) {
    s.swallow_until_release = true;
    return esc_tap(v, m, now);
  }
  if (e.kind.kind != MouseK::Move) m.scanner.clear_repeat_window();
  if (v.aux.keys_modal || v.overlays.row_menu || v.aux.popup || active_overlay_layout(v)) v.link_hover.due.reset();
  // The question page covers the screen and takes no pointer.
  if (m.input.question_page_open && m.input.question_page_open()) return {};
  // A press on the open bell panel is the bell's; anything else but a move
  // closes it and then acts on what lies beneath.
  if (v.overlays.bell_open && is_event(e, MouseK::Press))
    if (auto taken = bell::panel_press(v, e.row, e.col)) {
      if (taken->kind == bell::Outcome::Kind::OpenDetail)
        if (auto bad = apply_hit(v, m.io, hit::QuestionDetail{taken->question})) return failed(std::move(*bad));
      return {};
    }
  if (v.overlays.bell_open && e.kind.kind != MouseK::Move) {
    v.overlays.bell_open = false;
    ++v.overlays.bell_closes;
  }
  if (v.aux.keys_modal) return keys_modal_mouse(v, m, e);
  if (v.overlays.row_menu) {
    if (auto bad = row_menu_mouse(v, m, e)) return failed(std::move(*bad));
    return {};
  }
  if (v.aux.popup) return aux_mouse(v, m, e);
  if (v.table_rows_on && v.sideline_view == SidelineView::Agents) {
    if (auto bad = full_sideline_mouse(v, m, e)) return failed(std::move(*bad));
    return {};
  }
  if (v.overlays.launcher_open && m.launcher && m.launcher(e)) return {};
  if (m.messages_board && v.overlays.open == Overlay::Messages) {
    // A prompt or name modal over the board takes the pointer first.
    if (modal_mouse(v, s, e)) return {};
    if (auto taken = m.messages_board(e)) return *taken;
  }
  if (m.feed_panel && v.feed_open)
    if (auto taken = m.feed_panel(e)) return *taken;
  // The boards shown full cover the screen: the org board takes every event
  // unless the launcher or a modal does, the backlog board only a left press.
  if (v.org && v.board_full && m.org_board) {
    if (v.overlays.launcher_open && m.launcher && m.launcher(e)) return {};
    if (modal_mouse(v, s, e)) return {};
    auto h = board_handlers(v, m);
    return boards::org_full(v, h, e);
  }
  if (v.board && v.board_full) {
    if (is_event(e, MouseK::Press)) {
      auto h = board_handlers(v, m);
      boards::backlog_link_click(v, h, true, e);
    }
    return {};
  }
  const DragStep step = offer_to_gestures(v, s, m.io, e, now);
  if (step.error) return failed(*step.error);
  if (step.consumed) return {};
  if (modal_mouse(v, s, e)) return {};
  if (auto bad = screen_underneath(v, m, e, now)) return failed(std::move(*bad));
  return {};
}

}  // namespace

std::string mouse_trace_line(const mouse::Report& r) {
  const auto& k = r.first.kind;
  const bool buttoned = k.kind == MouseK::Press || k.kind == MouseK::Release || k.kind == MouseK::Drag;
  std::string kind(kind_name(k.kind));
  if (buttoned) kind += fmt::format("({})", button_name(k.button));
  return fmt::format("mux-mouse kind={} row={} col={} shift={}", kind, r.first.row, r.first.col, r.second);
}

bool mouse_trace_on() {
  // Present means on, whatever the value; asked once for the whole process.
  static const bool on = env::var("JIV_MUX_MOUSE_TRACE").has_value();
  return on;
}

bool modal_mouse(View& v, MouseState& s, const proto::MouseEvent& e) {
  if (v.overlays.peek.open) return false;
  if (s.swallow_until_release) {
    if (is_event(e, MouseK::Release)) s.swallow_until_release = false;
    return true;
  }
  return active_overlay_layout(v).has_value();
}

namespace region_focus {

MouseOutcome mouse_pre_pass(View& v, MouseIo& m, std::vector<mouse::Report> batch, MouseInstant now) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const mouse::Report& r = batch[i];
    // A sweep of the pointer arrives as many moves in one read. On the bare
    // screen a move only sets the hover picture, which the next move of the same
    // read sets again from scratch at the same instant, so only the last one of
    // a run is followed; each is still traced.
    if (i + 1 < batch.size() && plain_move(r) && plain_move(batch[i + 1]) && bare_screen(v, m.state)) {
      if (m.trace) m.trace(mouse_trace_line(r));
      continue;
    }
    MouseOutcome out = one_event(v, m, r, now);
    if (out.kind != MouseOutcome::Kind::Continue) return out;
  }
  return {};
}

}  // namespace region_focus

}  // namespace jiv::client
