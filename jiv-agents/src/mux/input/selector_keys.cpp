/*
 * Carries out the keys typed while the sideline selector is open, turning them into selection
 * moves, folds, notices, prompts and commands to the server. selector_keys() first takes the arrow
 * sequences it knows out of the read, folds the rest into single letters, and hands these to a
 * Selector built for that read. Enter, and the right arrow on an agent, go on to
 * selector_apply_row_action(), which can also be called with a row index alone. The shared state
 * is the View: its selection holds the row index while the selector is open and is empty once it
 * closes, so handlers test it before going on. A returned string is a failed send and ends the
 * read; refusals are only shown as notices.
 */
#include "mux/input/selector_keys.h"

#include <fmt/format.h>

#include <chrono>

#include "base/time_text/time_text.h"
#include "mux/input/dispatch.h"
#include "mux/input/folds.h"
#include "mux/input/lifecycle.h"
#include "mux/input/peek_keys.h"
#include "mux/input/row_menu.h"
#include "mux/view/agent_group.h"
#include "mux/view/peek.h"
#include "mux/view/pickers.h"
#include "mux/view/row_stamp.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_select.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"
#include "mux/view/view_modals.h"

namespace jiv::client {

namespace {

using K = DisplayRow::Kind;
using overlay_keys::Routed;
using proto::CommandVariant;
using proto::Value;
using Failure = std::optional<std::string>;

constexpr std::string_view kRight = "\x1b[C", kShiftUp = "\x1b[1;2A", kShiftDown = "\x1b[1;2B";

Failure send(DispatchIo& io, CommandVariant variant, std::vector<Value> fields, std::string_view what) {
  return send_command(io, proto::Command{variant, std::move(fields)}, what);
}

// The part of a read that is not right arrows, with their count.
size_t cut_all(std::string& s, std::string_view seq) {
  size_t n = 0;
  // The search resumes where the erased bytes stood, so a sequence formed by the text closing up
  // around that spot is not counted.
  for (size_t at = s.find(seq); at != std::string::npos; at = s.find(seq, at)) {
    s.erase(at, seq.size());
    ++n;
  }
  return n;
}

// The shifted up and down arrows of a read in order (-1 up, +1 down), cut out of it.
std::vector<int> cut_moves(std::string& s) {
  std::vector<int> moves;
  for (;;) {
    const size_t up = s.find(kShiftUp), down = s.find(kShiftDown);
    if (up == std::string::npos && down == std::string::npos) return moves;
    // The earlier of the two is cut first to keep the typed order: a down arrow at 0 and an up
    // arrow at 6 give {1, -1}.
    const bool is_up = down == std::string::npos || (up != std::string::npos && up < down);
    // Both sequences are six bytes long, so one length serves for either.
    s.erase(is_up ? up : down, kShiftUp.size());
    moves.push_back(is_up ? -1 : 1);
  }
}

SectionKey section_of(const proto::SquadMeta& w) { return SectionKey{SectionKey::Kind::Squad, squad_key(w)}; }

// Callers dereference the agent and its attach id once this is true, so both checks have to stay
// in it.
bool attachable(const DisplayRow& r) { return r.kind == K::AgentItem && r.agent && r.agent->attach_id && !r.agent->exited; }

// What activating an agent row means: focus its pane, attach it, resume it, or say why not.
Failure agent_activate(View& v, DispatchIo& io, const proto::AgentRow& a) {
  // The pane is tested first, so an exited agent that still has a pane is focused and not resumed.
  if (a.pane_id) return send(io, CommandVariant::FocusPane, {Value(*a.pane_id)}, "focus");
  if (!a.exited)
    return send(io, CommandVariant::AttachAgent,
                {Value(a.attach_id.value_or(a.name)), Value(proto::Record(proto::PanePlacement{}))}, "attach");
  if (a.resumable) return send(io, CommandVariant::ResumeAgent, {Value(a.name)}, "resume");
  v.set_notice(no_pane_notice(a, time_text::now_epoch_secs()));
  return std::nullopt;
}

// Handles the keys of one read against a snapshot of the rows. The shared pointer keeps the
// snapshot alive; refresh() replaces it, so a row pointer obtained earlier must not be used
// afterwards.
struct Selector {
  View& v;
  DispatchIo& io;
  std::shared_ptr<const SidelineRows> kept;
  const Rows& rows() const { return kept->rows; }

  bool open() const { return v.selection.has_value(); }
  // Null when the selector is closed or when the selection lies past the end of the snapshot,
  // which happens if the list got shorter.
  const DisplayRow* row() const {
    return v.selection && *v.selection < rows().rows.size() ? &rows().rows[*v.selection] : nullptr;
  }
  const proto::SquadMeta* workspace_row() const {
    const DisplayRow* r = row();
    return r && r->kind == K::WorkspaceHeader ? workspace_by_id(v, r->workspace) : nullptr;
  }
  const proto::AgentRow* agent_row() const {
    const DisplayRow* r = row();
    return r && r->kind == K::AgentItem ? r->agent : nullptr;
  }
  void refresh() { kept = selection_rows(v); }
  // Returns success: a refused key tells the user why but does not fail the read.
  Failure notice(std::string text) {
    v.set_notice(std::move(text));
    return std::nullopt;
  }
  Failure prompt(confirm::ConfirmAction action) {
    // Tested before anything changes, so on a short terminal the selector stays open on its row.
    if (v.rows() < confirm::kConfirmRows) return notice(confirm::kTooShort);
    // The prompt's opening closes the selector; its commit brings it back.
    v.side.remembered_row = v.selection;
    open_confirm(v, std::move(action));
    return std::nullopt;
  }
  // Needs an open selector. The rows are read again even after a failure, because the action may
  // have folded or unfolded a section.
  Failure row_action() {
    Failure f = selector_apply_row_action(v, io, *v.selection);
    refresh();
    return f;
  }

  Failure right_arrow() {
    if (agent_row()) return row_action();
    if (const auto* w = workspace_row()) {
      toggle_idle(v, section_of(*w));
      refresh();
      return std::nullopt;
    }
    return notice("only a workspace row has a caret");
  }

  // Needs an open selector, since the selection is dereferenced without a test; the loop in
  // selector_keys() sees to that. The three row pointers are taken once, so a case that refreshes
  // the rows must return without using them again.
  Failure key(char c) {
    const DisplayRow* r = row();
    const proto::AgentRow* a = agent_row();
    const proto::SquadMeta* w = workspace_row();
    // Holds the workspace moved by J or K through a run of those two keys; another key, even an
    // unbound one, drops it.
    if (c != 'J' && c != 'K') v.side.squad_reanchor.reset();
    switch (c) {
      case 'j': v.selection = selector_down(rows(), *v.selection); return std::nullopt;
      case 'k': v.selection = selector_up(rows(), *v.selection); return std::nullopt;
      case '\r':
      case '\n': return row_action();
      case '\x1b':
      // Closes without recording the row, unlike the prompts and row actions, which set
      // remembered_row.
      case 'q': v.selection.reset(); return std::nullopt;
      case 'l':
        if (a) return row_action();
        return fold(w, SectionView::Expanded);
      case 'h': return fold(w, SectionView::Collapsed);
      case ' ':
        if (w) {
          open_squad_peek(v, *v.selection, w->id, std::chrono::steady_clock::now());
          return std::nullopt;
        }
        if (a) return overlay_keys::fetch_peek(v, io, *v.selection, a->name, std::chrono::steady_clock::now());
        return notice("only an agent or workspace row can be peeked");
      case '\t':
        if (!r || !attachable(*r)) return notice("not attachable");
        // A toggle: erase() returns 0 when the id was not marked, and only then is it inserted.
        if (!v.side.marked.erase(*a->attach_id)) v.side.marked.insert(*a->attach_id);
        return std::nullopt;
      case 'R':
        // With nothing marked, the selected row becomes the only mark. With marks present the
        // selected row is not looked at, so it may be of another kind.
        if (v.side.marked.empty()) {
          if (!r || !attachable(*r)) return notice("only a live attachable agent can be recruited");
          v.side.marked.insert(*a->attach_id);
        }
        open_recruit(v);
        return std::nullopt;
      case '.':
        if (!a) return notice("pin works on an agent row");
        return notice(fmt::format("{} {}", toggle_pin(v, a->name) ? "pinned" : "unpinned", a->name));
      case 'p':
        if (!r || !attachable(*r) || a->pane_id) return notice("placement requires an attachable agent");
        if (v.layout().workspaces.empty()) return notice("no workspace to attach into");
        return attach_place(*a);
      case 'P': {
        auto decision = portal_pick_decision(v, a);
        if (auto* refused = std::get_if<PortalRefusal>(&decision)) return notice(refused->text);
        open_portal_pick(v, std::get<std::string>(std::move(decision)));
        return std::nullopt;
      }
      case 'r': rename_at_cursor(v, *v.selection); return std::nullopt;
      case 'd':
        if (!a || !a->pane_id || a->exited) return notice("only a live pane-hosted worker can detach");
        return send(io, CommandVariant::DetachPane, {Value(*a->pane_id)}, "detach");
      case 'm': return menu(r, w);
      case 'X':
        if (!a) return notice("reap works on an agent row");
        // The agent row only permits the key; the action carries no agent, so it is not limited to
        // the selected one.
        return prompt(confirm::ConfirmAction{confirm::ReapAgents{}, ""});
      case 'x': return remove(a, w);
      case 'J':
      case 'K': {
        if (!w) return notice("only a workspace row can be reordered");
        // Set before the send, so it stays set if the send fails.
        v.side.squad_reanchor = w->id;
        return send(io, CommandVariant::MoveSquad, {Value(w->id), Value(int64_t{c == 'J' ? 1 : -1})}, "move-workspace");
      }
      default: return std::nullopt;
    }
  }

  // The caller must have checked that the attach id is set. The squad is passed with a flag of its
  // own, so the 0 standing in for a missing one is not taken for an id.
  Failure attach_place(const proto::AgentRow& a) {
    std::vector<uint64_t> ids;
    for (const auto& w : v.layout().workspaces) ids.push_back(w.id);
    open_attach_place(v, *a.attach_id, a.squad.has_value(), a.squad.value_or(0), std::move(ids));
    return std::nullopt;
  }

  // A null workspace makes this a silent no-op, which is why h and l do nothing on other rows.
  Failure fold(const proto::SquadMeta* w, SectionView view) {
    if (!w) return std::nullopt;
    set_section_view(v, section_of(*w), view);
    refresh();
    return std::nullopt;
  }

  Failure menu(const DisplayRow* r, const proto::SquadMeta* w) {
    if (r && (r->kind == K::AgentItem || r->kind == K::SectionHeader)) {
      const size_t sel = *v.selection;
      const auto line = static_cast<uint16_t>(sel > v.scroll_offset ? sel - v.scroll_offset : 0);
      // open_row_menu() may explain a refusal itself; the general notice is used only if the text
      // has not changed.
      const auto before = v.notice();
      if (!open_row_menu(v, sel, popup::PopupAnchor::At{line, 0}, row_menu::builders()) && v.notice() == before)
        return notice("this row has no menu");
      return std::nullopt;
    }
    if (w && !w->tabs.empty()) {
      // An active index past the end falls back to the first tab, which exists because the list
      // was just found not empty.
      const auto& tab = w->tabs[w->active_tab < w->tabs.size() ? w->active_tab : 0];
      std::vector<uint64_t> others;
      for (const auto& s : v.layout().workspaces)
        if (s.id != w->id) others.push_back(s.id);
      if (!others.empty()) {
        open_move_pick(v, MovePick::What::Tab, tab.id, std::move(others));
        return std::nullopt;
      }
    }
    return notice("no other workspace to move this tab to");
  }

  Failure remove(const proto::AgentRow* a, const proto::SquadMeta* w) {
    // A tombstone with both ids is dismissed at once, without a prompt.
    if (a && a->tombstone && a->attach_id && a->squad)
      return send(io, CommandVariant::DismissMember, {Value(*a->squad), Value(*a->attach_id)}, "dismiss");
    if (a && !a->pane_id && !a->tombstone) {
      // prompt() tests this too, but here it comes before confirm_target is set, so a refusal
      // leaves that field alone.
      if (v.rows() < confirm::kConfirmRows) return notice(confirm::kTooShort);
      v.side.confirm_target = v.selection;
      confirm::ConfirmKind kind = confirm::RemoveAgent{std::nullopt, a->name, a->harness_session_id,
                                                       a->exited && a->unmeasured};
      // An external agent with an attach id replaces the default kind: removed if it has exited,
      // stopped if it is still running.
      if (a->external && a->attach_id) {
        if (a->exited) kind = confirm::RemoveExternal{*a->attach_id, a->name};
        else kind = confirm::StopExternal{*a->attach_id, a->name};
      }
      return prompt(confirm::ConfirmAction{std::move(kind), a->name});
    }
    if (w) {
      const auto& wss = v.layout().workspaces;
      // The last field tells the prompt whether this is the only workspace.
      return prompt(confirm::ConfirmAction{confirm::RemoveWorkspace{w->id, w->panes, wss.size() == 1}, w->name});
    }
    return notice("no action for this row");
  }
};

}  // namespace

// Works on the given index and its own snapshot, not on the selection, and the snapshot must
// outlive the row references below.
Failure selector_apply_row_action(View& v, DispatchIo& io, size_t index) {
  const auto kept = selection_rows(v);
  const Rows& rows = kept->rows;
  if (index >= rows.rows.size()) {
    v.set_notice("no action for this row");
    return std::nullopt;
  }
  const DisplayRow& r = rows.rows[index];
  const auto& l = v.layout();
  // A row that only explains itself, or has no action, keeps the selector open;
  // every other action closes it first, as a click on the row would.
  auto closing = [&] {
    v.side.remembered_row = index;
    v.selection.reset();
  };
  switch (r.kind) {
    case K::AgentItem: {
      if (!r.agent) break;
      const proto::AgentRow& a = *r.agent;
      // agent_activate() would show the same notice, but only after closing(); answering here
      // keeps the selector open.
      if (a.exited && !a.resumable && !a.pane_id) {
        v.set_notice(no_pane_notice(a, time_text::now_epoch_secs()));
        return std::nullopt;
      }
      closing();
      return agent_activate(v, io, a);
    }
    case K::WorkspaceHeader: {
      const proto::SquadMeta* w = workspace_by_id(v, r.workspace);
      if (!w) break;
      closing();
      // Another workspace is switched to; the active one has nowhere to go, so its section changes
      // view.
      if (w->id != l.active_workspace) return send(io, CommandVariant::SelectSquad, {Value(w->id)}, "select-workspace");
      cycle_section(v, section_of(*w));
      return std::nullopt;
    }
    case K::SectionHeader: closing(); cycle_section(v, r.key); return std::nullopt;
    case K::NewWorkspace:
      // The name prompt needs at least seven rows, tested while the selector is still open.
      if (v.rows() <= 6) {
        v.set_notice("terminal too short for the name prompt");
        return std::nullopt;
      }
      closing();
      open_create(v);
      return std::nullopt;
    case K::IdleFold: closing(); toggle_idle(v, r.key); return std::nullopt;
    default: break;
  }
  v.set_notice("no action for this row");
  return std::nullopt;
}

Routed selector_keys(View& v, DispatchIo& io, std::string_view bytes) {
  if (!v.selection) return Routed::not_taken();
  // Bytes left unfinished by the previous read are taken out, joined with this one by the fold,
  // and put back below if still incomplete.
  input_folds::Pending pending = std::move(v.side.pending);
  v.side.pending.clear();
  std::string rest(bytes);
  // Right arrows are only counted here and run before the letters, wherever they stood: "j", right
  // arrow, "k" acts on the row selected before the j.
  const size_t rights = cut_all(rest, kRight);
  // The shifted arrows reorder the selected agent row; they are taken out here
  // so they never reach the letters.
  for (const int step : cut_moves(rest))
    if (v.selection) agent_group::reorder_agent_rows(v, *v.selection, step);
  // The test is on the original bytes: a read emptied by cutting out its arrows is still a read,
  // and differs from an empty one.
  const std::string keys = input_folds::fold_selector_keys_mode(
      pending, bytes.empty() ? input_folds::Read{} : input_folds::Read{rest}, false);
  // Stored before any key runs, so an early return on failure does not lose it.
  v.side.pending = std::move(pending);

  // Built after the reordering above, so the snapshot has the new row order.
  Selector s{v, io, selection_rows(v)};
  // Stops once an action closes the selector: three right arrows on an agent with a pane send one
  // focus command, and the letters of that read are dropped.
  for (size_t k = 0; k < rights && s.open(); ++k)
    if (auto f = s.right_arrow()) return Routed::failed(std::move(*f));
  for (size_t i = 0; i < keys.size() && s.open(); ++i) {
    if (auto f = s.key(keys[i])) return Routed::failed(std::move(*f));
    // A selection beyond the snapshot means the rows have changed, so they are read again before
    // the next key.
    if (s.open() && *v.selection >= s.rows().rows.size()) s.refresh();
  }
  // Done once after the whole read, with the latest rows; a failed read returns earlier and leaves
  // the scroll as it was.
  clamp_sideline_scroll(v, s.rows());
  return Routed::taken();
}

}  // namespace jiv::client
