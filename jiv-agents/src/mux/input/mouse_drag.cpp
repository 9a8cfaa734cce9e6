/*
 * Carries mouse gestures that span several events, from press to release: moving seams, panes,
 * tabs and rows, holding a row, and dragging the sideline and feed edges. offer_to_gestures hands
 * an event to the live gestures in a fixed order until one consumes it. The gestures keep their
 * state in the view's drags, the tab drag in MouseState. A lost release is covered by
 * gesture_deadline and drop_stale_gestures, while end_gesture_on_esc undoes what a gesture
 * changed.
 */
#include "mux/input/mouse_drag.h"

#include <fmt/format.h>

#include <algorithm>

#include "mux/input/chrome_actions.h"
#include "mux/input/dispatch.h"
#include "mux/input/internal/mouse_event.h"
#include "mux/input/row_menu.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/drop_zones.h"
#include "mux/view/hover.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"

namespace jiv::client {

namespace {

using proto::Value;

constexpr auto kHold = std::chrono::milliseconds(500);

// The second member is the text of a failed send; both constants stand for steps where none
// failed.
const DragStep kTaken{true, std::nullopt};
const DragStep kPassed{false, std::nullopt};

DragStep taken_or(std::optional<std::string> error) { return DragStep{true, std::move(error)}; }

void refresh(View& v, const proto::MouseEvent& e) { (void)refresh_hover_affordances(v, e.row, e.col); }

// Lets a click take effect at release, through the same hit lookup and action as a direct press.
// An empty result covers both "nothing there" and "sent without error".
std::optional<std::string> carry_out_hit(View& v, DispatchIo& io, uint16_t row, uint16_t col) {
  if (auto hit = chrome_hit(v, row, col)) return apply_hit(v, io, std::move(*hit));
  return std::nullopt;
}

// ---- the gestures, each: consumed or not, and a failed send's text

DragStep seam_gesture(View& v, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (is_event(e, MouseK::Drag)) {
    if (auto cmd = seam_drag_to(v, e.row, e.col, now)) return taken_or(send_command(io, *cmd, "seam resize"));
    return kTaken;
  }
  // The drags have already sent their resizes, so a release has nothing left to send. An event of
  // another kind ends the gesture too but is passed on.
  v.drags.seam.reset();
  refresh(v, e);
  return is_event(e, MouseK::Release) ? kTaken : kPassed;
}

DragStep pane_gesture(View& v, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (is_event(e, MouseK::Drag)) {
    (void)pane_drag_to(v, e.row, e.col, now);
    return kTaken;
  }
  if (!is_event(e, MouseK::Release)) {
    v.drags.pane.reset();
    refresh(v, e);
    return kPassed;
  }
  (void)pane_drag_to(v, e.row, e.col, now);
  // Copied after the release position was applied, so bar and target belong to the cell let go
  // over, and before the reset that destroys the original.
  const PaneDrag d = *v.drags.pane;
  v.drags.pane.reset();
  std::optional<std::string> failed;
  // The bar wins over a drop target. With neither, the pane stays where it was and nothing is
  // sent.
  if (d.over_bar)
    failed = send_command(io, proto::Command{proto::CommandVariant::BreakPane, {Value(d.pane)}}, "pane move");
  else if (d.target)
    failed = send_command(
        io,
        proto::Command{proto::CommandVariant::MovePane, {Value(d.pane), Value(d.target->pane), Value(d.target->zone)}},
        "pane move");
  refresh(v, e);
  return taken_or(std::move(failed));
}

// Where a tab dragged to (row, col) would join: none while it is the tab shown,
// which has nowhere to join.
std::optional<DropTarget> tab_target(const View& v, uint64_t tab, uint16_t row, uint16_t col) {
  if (active_squad_active_tab_id(v) == tab) return std::nullopt;
  return drop_zone_at(v, row, col);
}

std::optional<std::string> tab_release(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e,
                                       MouseInstant now) {
  const uint64_t tab = s.tab_drag->tab;
  const bool held = held_long_enough(s.tab_drag->start, s.tab_drag->moved, now);
  s.tab_drag.reset();
  // A held, unmoved press asks for the menu and stops here even if none opens. With another menu
  // or overlay up, the hold is treated like a normal release and goes on to join or select.
  if (!menu_usurping_open(v) && held) {
    if (!open_tab_menu_by_id(v, tab, e.row, e.col)) v.set_notice("no menu on the held tab");
    return std::nullopt;
  }
  if (const auto target = tab_target(v, tab, e.row, e.col))
    return send_command(
        io, proto::Command{proto::CommandVariant::JoinTab, {Value(tab), Value(target->pane), Value(target->zone)}},
        "tab join");
  if (strip_at(v, e.row, e.col))
    return send_command(io, proto::Command{proto::CommandVariant::SelectTab, {Value(tab)}}, "tab select");
  return std::nullopt;
}

DragStep tab_gesture(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (is_event(e, MouseK::Drag)) {
    s.tab_drag->target = tab_target(v, s.tab_drag->tab, e.row, e.col);
    s.tab_drag->last = now;
    // Never taken back during the drag: a pointer that returns to its starting cell no longer
    // counts as held still.
    s.tab_drag->moved = true;
    return kTaken;
  }
  std::optional<std::string> failed;
  if (is_event(e, MouseK::Release))
    failed = tab_release(v, s, io, e, now);
  else
    s.tab_drag.reset();
  refresh(v, e);
  return is_event(e, MouseK::Release) ? taken_or(std::move(failed)) : kPassed;
}

DragStep row_gesture(View& v, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (is_event(e, MouseK::Drag)) {
    (void)row_drag_to(v, e.row, e.col, now);
    if (v.drags.row) v.drags.row->moved = true;
    return kTaken;
  }
  if (!is_event(e, MouseK::Release)) {
    (void)cancel_row_drag(v);
    refresh(v, e);
    return kPassed;
  }
  (void)row_drag_to(v, e.row, e.col, now);
  const RowDrag d = *v.drags.row;
  // Compared with the row the drag began on, because both the menu and the click are meant for
  // that row and not for whichever one the pointer has reached.
  const bool same_row = row_drag_source_at(v, e.row, e.col) == d.source;
  if (!menu_usurping_open(v) && held_long_enough(d.start, d.moved, now)) {
    const auto index = same_row ? sideline_geom::sideline_row_at(v, e.row, e.col) : std::nullopt;
    if (!index || !open_row_menu(v, *index, anchor_at(e), row_menu::builders())) v.set_notice("no menu on the held row");
    (void)cancel_row_drag(v);
    refresh(v, e);
    return kTaken;
  }
  std::optional<std::string> failed;
  // A drag that yields a placement sends it; otherwise a release on the starting row counts as a
  // click.
  if (auto cmd = commit_row_drag(v))
    failed = send_command(io, *cmd, "row place");
  else if (same_row)
    failed = carry_out_hit(v, io, e.row, e.col);
  refresh(v, e);
  return taken_or(std::move(failed));
}

DragStep hold_gesture(View& v, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  // Bare moves leave the hold alive. Anything else except a release ends it and is passed on to
  // the gestures after it.
  if (e.kind.kind == MouseK::Move) return kPassed;
  if (!is_event(e, MouseK::Release)) {
    v.drags.hold.reset();
    return kPassed;
  }
  const PressHold h = *v.drags.hold;
  v.drags.hold.reset();
  // A row re-sorted under the pointer is not the row pressed: no menu, no click.
  const bool same = row_identity(v, h.index) == h.identity;
  std::optional<std::string> failed;
  // Passing false for moved is right because a drag would already have ended this hold.
  if (same && !menu_usurping_open(v) && held_long_enough(h.at, false, now)) {
    if (!open_row_menu(v, h.index, anchor_at(e), row_menu::builders())) v.set_notice("no menu on the held row");
  } else if (same && sideline_geom::sideline_row_at(v, e.row, e.col) == h.index &&
             !sideline_geom::at_density_corner(v, e.row, e.col)) {
    failed = carry_out_hit(v, io, e.row, e.col);
  }
  refresh(v, e);
  return taken_or(std::move(failed));
}

DragStep sideline_edge_gesture(View& v, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  if (is_event(e, MouseK::Drag)) {
    if (drag_sideline_to(v, e.col, now)) return taken_or(send_resize(v, io, "sideline resize"));
    return kTaken;
  }
  if (is_event(e, MouseK::Release)) {
    end_sideline_drag(v, e.row, e.col);
    return kTaken;
  }
  const auto d = *v.drags.sideline;
  v.drags.sideline.reset();
  // A drag cut short keeps the width it reached, so that width is saved if it differs from the
  // starting one.
  if (d.start_width != v.sideline_width) v.save_width();
  refresh(v, e);
  return kPassed;
}

// The feed edge follows the pointer: the feed spans from the pointer's column to
// the right edge, within the widths the screen leaves it.
DragStep feed_edge_gesture(View& v, DispatchIo& io, const proto::MouseEvent& e) {
  if (is_event(e, MouseK::Drag)) {
    const auto widths = feed_edge_widths(v);
    if (!widths) return kTaken;
    // On 120 columns a pointer at column 80 asks for 120 - 80 = 40. The result is kept between 8
    // and the largest width the screen allows; if that equals the present width, no resize is
    // sent.
    const int want = std::clamp(int(v.cols()) - int(e.col), 8, int(widths->first));
    if (want == widths->second) return kTaken;
    v.feed_width = static_cast<uint16_t>(want);
    return taken_or(send_resize(v, io, "feed resize"));
  }
  // Unlike the other gestures, this one also consumes the event that ends it, whatever its kind.
  v.drags.feed.reset();
  refresh(v, e);
  return kTaken;
}

}  // namespace

// True while something is open that a held press must not replace with its own menu, including an
// org board in full screen.
bool menu_usurping_open(const View& v) {
  const auto& o = v.overlays;
  return o.launcher_open || o.row_menu || o.confirm || o.move_pick || o.create_input || o.name_modal || o.move_to ||
         o.recruit_input || o.open || (v.org && v.board_full);
}

bool gesture_in_progress(const View& v, const MouseState& s) {
  const auto& d = v.drags;
  return d.seam || d.pane || s.tab_drag || d.row || d.hold;
}

bool held_long_enough(MouseInstant press, bool moved, MouseInstant now) {
  if (moved) return false;
  // A reading at or before the press gives zero, so the elapsed time cannot turn negative.
  const auto elapsed = now > press ? now - press : MouseInstant::duration::zero();
  return elapsed >= kHold;
}

namespace {

constexpr auto kStale = std::chrono::seconds(5);

// The gestures a held menu may replace: the tab and row drags and the held row.
std::optional<MouseInstant> still_press_deadline(const View& v, const MouseState& s) {
  // The earliest deadline wins: a tab drag last moved at 0 s and a hold begun at 2 s give 5 s, not
  // 7 s. Empty means there is nothing to wait for.
  std::optional<MouseInstant> at;
  const auto take = [&](MouseInstant t) {
    if (!at || t + kStale < *at) at = t + kStale;
  };
  if (s.tab_drag) take(s.tab_drag->last);
  if (v.drags.row) take(v.drags.row->last_move);
  if (v.drags.hold) take(v.drags.hold->at);
  return at;
}

bool due(std::optional<MouseInstant> at, MouseInstant now) { return at && *at <= now; }

}  // namespace

// Adds the seam, pane and edge drags to the still presses, so a caller can sleep until the first
// of them goes stale.
std::optional<MouseInstant> gesture_deadline(const View& v, const MouseState& s) {
  std::optional<MouseInstant> at = still_press_deadline(v, s);
  const auto take = [&](MouseInstant t) {
    if (!at || t + kStale < *at) at = t + kStale;
  };
  const auto& d = v.drags;
  if (d.seam) take(d.seam->last_move);
  if (d.sideline) take(d.sideline->last_move);
  if (d.feed) take(d.feed->began);
  if (d.pane) take(d.pane->last_move);
  return at;
}

void drop_stale_gestures(View& v, MouseState& s, MouseInstant now) {
  auto& d = v.drags;
  if (d.seam && d.seam->last_move + kStale <= now) d.seam.reset();
  if (d.sideline && d.sideline->last_move + kStale <= now) {
    const uint16_t w = v.panel_w();
    // The release never came, so the last column of the panel on row 1 stands in for its position.
    // The check for zero keeps the unsigned width from wrapping around.
    end_sideline_drag(v, 1, w > 0 ? static_cast<uint16_t>(w - 1) : 0);
  }
  if (d.feed && d.feed->began + kStale <= now) d.feed.reset();
  if (d.pane && d.pane->last_move + kStale <= now) d.pane.reset();
  if (!due(still_press_deadline(v, s), now)) return;
  // A tab held still opens its menu first, as the row and the held press do.
  if (s.tab_drag && !menu_usurping_open(v) && held_long_enough(s.tab_drag->start, s.tab_drag->moved, now)) {
    const uint64_t tab = s.tab_drag->tab;
    if (open_tab_menu_by_id(v, tab, 0, v.panel_w())) {
      s.tab_drag.reset();
      return;
    }
    v.set_notice("no menu on the held tab");
  }
  if (open_drag_menu(v, now, row_menu::builders())) return;
  s.tab_drag.reset();
  (void)cancel_row_drag(v);
  if (d.hold && d.hold->at + kStale <= now) d.hold.reset();
}

EscEnded end_gesture_on_esc(View& v, MouseState& s, DispatchIo& io) {
  auto& d = v.drags;
  if (d.seam) {
    const SeamDrag sd = *d.seam;
    d.seam.reset();
    // Dragging has already sent resizes, so undoing takes one more, back to the starting position;
    // an unmoved seam needs none.
    if (sd.pos == sd.start) return {true, std::nullopt};
    const proto::Command back{proto::CommandVariant::ResizeSeam,
                              {Value(sd.seam.a), Value(sd.seam.b), Value(uint64_t{sd.start})}};
    return {true, send_command(io, back, "seam revert")};
  }
  if (d.pane) {
    d.pane.reset();
    return {true, std::nullopt};
  }
  if (d.sideline) {
    const uint16_t before = v.panel_w();
    v.sideline_width = d.sideline->start_width;
    d.sideline.reset();
    // A resize is sent only if restoring the width changed the panel's real size.
    return {true, v.panel_w() == before ? std::nullopt : send_resize(v, io, "sideline revert resize")};
  }
  if (d.feed) {
    const auto before = v.content_dims();
    // The feed's width at the press is the stored one (or the default when none is stored).
    v.feed_width = d.feed->stored_width.value_or(40);
    d.feed.reset();
    return {true, v.content_dims() == before ? std::nullopt : send_resize(v, io, "feed revert resize")};
  }
  if (s.tab_drag) {
    s.tab_drag.reset();
    return {true, std::nullopt};
  }
  if (cancel_row_drag(v)) return {true, std::nullopt};
  // No gesture was ended, so Esc is left for others to handle.
  return {};
}

void begin_tab_drag(MouseState& s, uint64_t tab, MouseInstant now) { s.tab_drag = TabDrag{tab, now, now, {}, false}; }

// The order matters when several gestures are live. The feed edge comes last and can return
// directly, since it never passes an event on.
DragStep offer_to_gestures(View& v, MouseState& s, DispatchIo& io, const proto::MouseEvent& e, MouseInstant now) {
  // Each gesture that passes the event on has ended; the next one gets it.
  if (v.drags.seam)
    if (auto st = seam_gesture(v, io, e, now); st.consumed) return st;
  if (v.drags.pane)
    if (auto st = pane_gesture(v, io, e, now); st.consumed) return st;
  if (s.tab_drag)
    if (auto st = tab_gesture(v, s, io, e, now); st.consumed) return st;
  if (v.drags.row)
    if (auto st = row_gesture(v, io, e, now); st.consumed) return st;
  if (v.drags.hold)
    if (auto st = hold_gesture(v, io, e, now); st.consumed) return st;
  if (v.drags.sideline)
    if (auto st = sideline_edge_gesture(v, io, e, now); st.consumed) return st;
  if (v.drags.feed) return feed_edge_gesture(v, io, e);
  return kPassed;
}

bool open_tab_menu_by_id(View& v, uint64_t tab, uint16_t row, uint16_t col) {
  for (const auto& w : v.layout().workspaces)
    for (size_t i = 0; i < w.tabs.size(); ++i) {
      if (w.tabs[i].id != tab) continue;
      const bool viewed = active_squad_active_tab_id(v) == tab;
      v.overlays.row_menu = row_menu::build_tab_menu(i, w.tabs[i], popup::PopupAnchor::At{row, col}, viewed);
      // Cleared so that text belonging to an earlier menu does not carry over into this one.
      v.overlays.row_menu_text.clear();
      return true;
    }
  // No workspace has this tab, for instance because it closed during the hold; the open menu, if
  // there is one, is left untouched.
  return false;
}

bool open_tab_menu(View& v, uint16_t row, uint16_t col) {
  const auto tab = tab_cell_at(v, row, col);
  return tab && open_tab_menu_by_id(v, *tab, row, col);
}

}  // namespace jiv::client
