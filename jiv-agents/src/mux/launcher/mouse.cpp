/*
 * Routes a mouse event to the open picker if there is one, otherwise to the sheet beneath it. The
 * target is laid out again from the current state and screen size for the event at hand, so a hit
 * is tested against present positions rather than remembered ones. Presses then change the draft,
 * focus, phase or picker held in the shared LauncherApp, and a picker row is applied through
 * commit_picker_action.
 */
#include "mux/launcher/mouse.h"

#include "mux/launcher/draft.h"
#include "mux/launcher/pickers.h"
#include "mux/launcher/sheet.h"

namespace jiv::client::agent_launcher {

namespace {

using MK = proto::MouseKind::Kind;

bool left_press(const proto::MouseEvent& e) {
  return e.kind.kind == MK::Press && e.kind.button == proto::MouseButton::Left;
}

// Whether the screen cell lies in a rectangle of the sheet's interior, whose
// first cell is at (left + 1, top + 1); the sums are taken in 16 bits.
bool inside(const Rect& r, const SheetLayout& s, const proto::MouseEvent& e) {
  const auto ox = static_cast<uint16_t>(s.left + 1), oy = static_cast<uint16_t>(s.top + 1);
  return static_cast<uint16_t>(r.col + ox) <= e.col && e.col < static_cast<uint16_t>(r.col + r.width + ox) &&
         static_cast<uint16_t>(r.row + oy) <= e.row && e.row < static_cast<uint16_t>(r.row + r.height + oy);
}

// Hover moves the selection. A press outside closes the picker and is consumed, so the chip under
// the pointer does not react to the same click.
bool picker_mouse(LauncherApp& app, const proto::MouseEvent& e, const KeysIo& io) {
  Launcher& l = *app.open;
  Picker& p = *l.picker;
  const popup::Rendered shown = p.popup.render(io.rows, io.cols);
  const bool in = shown.contains(e.row, e.col);
  const size_t none = SIZE_MAX;
  const size_t target = in ? shown.target_at(e.row, e.col).value_or(none) : none;
  if (e.kind.kind == MK::Move) {
    if (target != none) p.popup.select(target);
    return in;
  }
  if (!left_press(e)) return in;
  if (!in) {
    l.picker.reset();
    return true;
  }
  if (target == none) return true;
  p.popup.select(target);
  // A click keeps the picker open after its commit (Enter closes it), unless
  // the action opens another level in its place.
  if (auto action = selected_action(p)) {
    // Copied first because p refers into l.picker, which the commit may reset or replace. After a
    // harness row the copy is put back, while More and Connect leave their own new picker in
    // place.
    Picker kept = p;
    commit_picker_action(l, app.catalog, *action, next_free_portal(io.seats), kept.kind, kept.anchor);
    if (!l.picker) l.picker = std::move(kept);
  }
  return true;
}

void sheet_press(LauncherApp& app, const SheetLayout& s, const proto::MouseEvent& e, const KeysIo& io) {
  Launcher& l = *app.open;
  if (s.close_button && inside(*s.close_button, s, e)) {
    if (l.phase.busy()) {
      l.phase = Phase{};
      l.pending_request.reset();
    } else {
      close(app);
    }
    return;
  }
  if (s.cancel_button && inside(*s.cancel_button, s, e)) {
    l.phase = Phase{};
    l.pending_request.reset();
    return;
  }
  for (size_t i = 0; i < s.pill_boxes.size() && i < l.draft.pills.size(); ++i) {
    // The "×" is the last cell of the box: column 4 with width 11 gives column 14. A zero width is
    // skipped, since subtracting 1 would land left of the box.
    Rect x = s.pill_boxes[i];
    if (x.width == 0) continue;
    x.col = static_cast<uint16_t>(x.col + x.width - 1);
    x.width = 1;
    if (inside(x, s, e)) {
      l.draft.pills.erase(l.draft.pills.begin() + static_cast<std::ptrdiff_t>(i));
      l.draft.bump();
      return;
    }
  }
  if (inside(s.prompt_box, s, e)) {
    l.focus = Focus::Prompt;
    return;
  }
  for (const auto& [focus, r] : s.chips) {
    if (!inside(r, s, e)) continue;
    l.focus = focus;
    // Under a never policy the branch chip takes the focus but opens no picker.
    if (focus == Focus::Worktree) {
      toggle_worktree(l, app.catalog);
    } else if (focus != Focus::Branch || !l.draft.policy_never(app.catalog)) {
      const auto at = chip_anchor(l, app.catalog, io.rows, io.cols, focus);
      open_picker_at(l, app.catalog, io.cards,
                     at ? std::optional(popup::PopupAnchor{popup::PopupAnchor::At{at->second, at->first}}) : std::nullopt,
                     focus);
    }
    return;
  }
}

}  // namespace

bool launcher_mouse(LauncherApp& app, const proto::MouseEvent& e, const KeysIo& io) {
  // Refreshed before the hit test, so a click is matched to rows built from the present catalog.
  if (app.open) refresh_stale_picker(*app.open, app.catalog, io.cards);
  if (!app.open) return true;
  if (app.open->picker) return picker_mouse(app, e, io);
  const auto s = sheet_layout(*app.open, app.catalog, io.rows, io.cols);
  if (!s) return true;
  if (e.kind.kind == MK::Move) {
    bool on_project = false;
    for (const auto& [focus, r] : s->chips)
      if (inside(r, *s, e)) {
        on_project = focus == Focus::Project;
        break;
      }
    app.open->project_hover = on_project;
  } else if (left_press(e)) {
    sheet_press(app, *s, e, io);
  }
  return true;
}

}  // namespace jiv::client::agent_launcher
