/*
 * Carries out the entry chosen in a row menu. The selected index picks an action, the menu is
 * closed, and the action goes to the agent, section or tab handler according to its target.
 * Handlers look the target up again in the current layout, because it may have changed since the
 * menu opened. Each then sends a command, opens an overlay, starts background work or sets a
 * notice. An empty Failure covers refusals as well as success; text is kept for work that failed.
 */
#include "mux/input/menu_exec.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "mux/input/composer_draft.h"
#include "mux/input/dispatch.h"
#include "mux/input/lifecycle.h"
#include "mux/input/peek_keys.h"
#include "mux/input/row_menu.h"
#include "mux/settings/view_store.h"
#include "mux/view/view.h"
#include "mux/view/view_modals.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::client::row_menu {

namespace {

using K = MenuKind;
using proto::CommandVariant;
using proto::Value;

// The time the background release may take before its child is stopped.
constexpr auto kReleaseLimit = std::chrono::seconds(5);

// The numbers follow the order of the dirs table in link_place: left, right, up, down. Any number
// past 2 gives Down.
proto::Dir dir_of(uint8_t d) {
  switch (d) {
    case 0: return proto::Dir::Left;
    case 1: return proto::Dir::Right;
    case 2: return proto::Dir::Up;
    default: return proto::Dir::Down;
  }
}

template <class T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

// Binds the connection once, so each case names just the command, its fields and the label used
// for a failure. It holds a reference and must not outlive the io it was made from.
struct Send {
  DispatchIo& io;
  Failure operator()(CommandVariant variant, std::vector<Value> fields, const char* what) const {
    return send_command(io, proto::Command{variant, std::move(fields)}, what);
  }
};

// Shows why nothing was done and returns the empty Failure, so callers can refuse in one statement
// without reporting a write error.
Failure notice(View& v, std::string text) {
  v.set_notice(std::move(text));
  return std::nullopt;
}

Value placement(proto::PanePlacement p) { return Value(proto::Record(std::move(p))); }

// Places a new portal as a split of the active workspace, on the side given by dir.
proto::PanePlacement in_workspace(const View& v, uint8_t dir) {
  proto::PanePlacement p;
  p.target = proto::PaneTarget{proto::PaneTarget::SquadId{v.layout().active_workspace}};
  p.portal_new = true;
  p.split = dir_of(dir);
  return p;
}

// The index of the first agent row with this name among the display rows, which is the position
// fetch_peek is given.
std::optional<size_t> display_position(const View& v, const std::string& name) {
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent && rows[i].agent->name == name) return i;
  return std::nullopt;
}

// The place a link's action opens at, remembered for the next link.
std::optional<std::string> link_place(const MenuAction& a) {
  // Indexed by the same direction numbers as dir_of. The mask keeps the index within the four
  // entries, and OpenAsPortal tests kNoDir first because "no direction" means a tab there.
  static constexpr const char* dirs[] = {"left", "right", "up", "down"};
  switch (a.kind) {
    case K::OpenNewTab:
    case K::BreakToTab: return "tab";
    case K::OpenAsPortal: return a.dir == MenuAction::kNoDir ? "tab" : dirs[a.dir & 3];
    case K::OpenSplit:
    case K::MovePane: return dirs[a.dir & 3];
    default: return std::nullopt;
  }
}

// Runs one action on an agent row that the caller has already resolved. Each case checks the
// fields it needs, such as a pane id or attach id, before using them, and answers with a notice
// when one is absent.
Failure agent_action(const proto::AgentRow& row, const MenuAction& a, View& v, DispatchIo& io, InputState& in) {
  const Send send{io};
  const auto& layout = v.layout();
  constexpr const char* kNoPane = "agent has no pane here";
  constexpr const char* kNotAttachable = "agent is no longer attachable";
  switch (a.kind) {
    case K::OpenHere:
    case K::OpenNewTab:
    case K::OpenSplit: {
      if (!row.attach_id) return notice(v, kNotAttachable);
      proto::PanePlacement p;
      if (a.kind == K::OpenHere) p.here = true;
      // OpenNewTab sets nothing and sends the default placement. A split follows the split_opens
      // setting: a new portal in the active workspace, or a plain split in the given direction.
      if (a.kind == K::OpenSplit) {
        if (v.split_opens == mux_config::SplitOpens::Portal) p = in_workspace(v, a.dir);
        else p.split = dir_of(a.dir);
      }
      return send(CommandVariant::AttachAgent, {Value(*row.attach_id), placement(p)}, "attach");
    }
    case K::MovePane: {
      if (!row.pane_id) return notice(v, kNoPane);
      bool shown = false;
      // Looks for the agent's pane among the layout's panes. If it is there, the anchor field
      // stays empty; if not, the focused pane is sent as the anchor.
      for (const auto& p : layout.panes) shown = shown || p.id == *row.pane_id;
      return send(CommandVariant::MovePane,
                  {Value(*row.pane_id), shown ? Value() : Value(layout.focused_pane), Value(dir_of(a.dir))}, "move");
    }
    case K::BreakToTab:
      if (!row.pane_id) return notice(v, kNoPane);
      return send(CommandVariant::BreakPane, {Value(*row.pane_id)}, "break");
    case K::DetachPane:
      if (!row.pane_id || row.exited) return notice(v, "only a live pane-hosted worker can detach");
      return send(CommandVariant::DetachPane, {Value(*row.pane_id)}, "detach");
    case K::ClosePortal:
      // The portal's own seat closes it; a pane id names no seat.
      if (!row.portal) return notice(v, "agent has no portal here");
      return send(CommandVariant::ClosePortal, {Value(uint64_t{*row.portal})}, "close portal");
    case K::MoveToWorkspace: {
      if (!row.pane_id) return notice(v, kNoPane);
      // Lists each workspace but the row's own. A row with no squad compares unequal to every id,
      // so all workspaces are offered.
      std::vector<uint64_t> others;
      for (const auto& w : layout.workspaces)
        if (w.id != row.squad) others.push_back(w.id);
      if (others.empty()) return notice(v, "no other workspace to move into");
      open_move_pick(v, MovePick::What::Pane, *row.pane_id, std::move(others));
      return std::nullopt;
    }
    case K::Focus:
      if (!row.pane_id) return notice(v, kNoPane);
      return send(CommandVariant::FocusPane, {Value(*row.pane_id)}, "focus");
    case K::Peek:
    case K::Mail: {
      const auto at = display_position(v, row.name);
      if (!at) return notice(v, "agent is no longer here");
      // The mail is written beside the agent's screen, so both open the peek.
      if (auto failed = overlay_keys::fetch_peek(v, io, *at, row.name, std::chrono::steady_clock::now())) return failed;
      if (a.kind == K::Mail) {
        // Set only after the peek was fetched, so a failure opens no composer. It starts from the
        // draft saved under this name, and bytes left pending from an earlier composer are cleared
        // so they cannot run into the new text.
        in.composer = MailComposer{row.name, composer_draft::load(row.name)};
        in.composer_pending.clear();
      }
      return std::nullopt;
    }
    case K::Diff:
      return send(CommandVariant::ToggleDiffPane, {Value(row.name), opt(row.pane_id)}, "diff");
    case K::Stop:
    case K::Remove:
      return confirm::agent_lifecycle(v, io, row,
                                      a.kind == K::Stop ? confirm::Lifecycle::Stop : confirm::Lifecycle::Remove);
    case K::Resume:
      if (!row.exited) return notice(v, "only an exited row can resume");
      return send(CommandVariant::RespawnAgent, {Value(row.name)}, "respawn");
    case K::Reattach:
      // An exited row is for Resume, and a row with a pane is already attached, so both are
      // refused.
      if (row.exited || row.pane_id) return notice(v, "only a live paneless row can reattach");
      return send(CommandVariant::ResumeAgent, {Value(row.name)}, "reattach");
    case K::RenameAgent:
      open_rename_seeded(v, RenameTarget{RenameTarget::Agent{row.name}}, row.name);
      return std::nullopt;
    case K::OpenInPortal: {
      auto decided = portal_pick_decision(v, &row);
      if (auto* refused = std::get_if<PortalRefusal>(&decided)) return notice(v, std::move(refused->text));
      // The refusal case returned above, so the variant holds the string here.
      open_portal_pick(v, std::move(std::get<std::string>(decided)));
      return std::nullopt;
    }
    case K::OpenAsPortal: {
      proto::PanePlacement p;
      // Without a direction only a new portal is asked for; with one, it is placed as a split of
      // the active workspace.
      if (a.dir == MenuAction::kNoDir) p.portal_new = true;
      else p = in_workspace(v, a.dir);
      // Falls back to the agent's name when there is no attach id, where the plain open actions
      // refuse.
      return send(CommandVariant::AttachAgent, {Value(row.attach_id.value_or(row.name)), placement(p)},
                  "portal placement");
    }
    case K::ReleaseHold:
      if (!row.harness_session_id) return notice(v, "row carries no session id to release");
      // The id comes from the registry, written by hooks: it must not become a path or an option.
      if (!usable_session_id(*row.harness_session_id)) return notice(v, "row carries no usable session id to release");
      // Returns at once, before the outcome is known; the result arrives later through
      // post_notice.
      start_release_hold(io.agents_bin, *row.harness_session_id, row.name, io.post_notice);
      return std::nullopt;
    case K::RenameWorkspace: return notice(v, "action does not apply to an agent");
    case K::MoveWorkspace:
    case K::RemoveWorkspace: return notice(v, "move and remove need a workspace section header");
    case K::ToggleSplitOpens: return notice(v, "the split target toggles inside the menu");
    default: return notice(v, "action does not apply to this row");
  }
}

Failure section_action(const MenuTarget::Section& s, const MenuAction& a, View& v, DispatchIo& io) {
  // Handled before the workspace check because sections without a workspace can have dead rows to
  // clear too.
  if (a.kind == K::ClearDead) {
    confirm::clear_dead_confirm(v, s.key, s.title, s.workspace);
    return std::nullopt;
  }
  if (!s.workspace) return notice(v, "action does not apply to this row");
  switch (a.kind) {
    case K::RenameWorkspace:
      open_rename_seeded(v, RenameTarget{RenameTarget::Workspace{*s.workspace}}, "");
      return std::nullopt;
    case K::MoveWorkspace:
      return Send{io}(CommandVariant::MoveSquad, {Value(*s.workspace), Value(int64_t{a.delta})}, "move-workspace");
    case K::RemoveWorkspace: confirm::remove_workspace_confirm(v, *s.workspace); return std::nullopt;
    default: return notice(v, "action does not apply to this row");
  }
}

Failure tab_action(uint64_t id, const MenuAction& a, View& v, DispatchIo& io) {
  const Send send{io};
  const auto& layout = v.layout();
  // A new tab needs no existing one, so this runs before the lookup and ignores id.
  if (a.kind == K::NewTab) {
    // The view is told before the send, so it already knows of the command when a reply comes.
    v.note_command_sent(proto::Command{CommandVariant::NewTab, {}});
    return send(CommandVariant::NewTab, {}, "new-tab");
  }
  const proto::SquadMeta* ws = nullptr;
  const proto::TabMeta* tab = nullptr;
  // Keeps the first tab with this id and the workspace that owns it, which reordering and the
  // viewed check below need.
  for (const auto& w : layout.workspaces)
    for (const auto& t : w.tabs)
      if (!tab && t.id == id) ws = &w, tab = &t;
  if (!tab) return notice(v, "tab is no longer here");
  switch (a.kind) {
    case K::RenameTab: open_rename_seeded(v, RenameTarget{RenameTarget::Tab{id}}, ""); return std::nullopt;
    case K::MoveTab:
      return send(CommandVariant::ReorderTab, {Value(ws->id), Value(id), Value(int64_t{a.delta})}, "reorder-tab");
    case K::MoveTabTo: open_move_to(v, id); return std::nullopt;
    case K::JoinTab:
      // The focused pane is where the tab would be joined, so a tab that contains it is refused.
      for (const auto& p : tab->panes)
        if (p.id == layout.focused_pane) return notice(v, "cannot join a tab into itself");
      return send(CommandVariant::JoinTab, {Value(id), Value(layout.focused_pane), Value(dir_of(a.dir))}, "join-tab");
    case K::SplitTab: {
      // The split command carries a direction but no tab id, so it is allowed only on the tab in
      // view. The active_tab range is tested before it is used as an index.
      const bool viewed = ws->id == layout.active_workspace && ws->active_tab < ws->tabs.size() &&
                          ws->tabs[ws->active_tab].id == id;
      if (!viewed) return notice(v, "split acts on the viewed tab");
      // An unknown server version is treated like one that is too old.
      if (!v.server_wire_version || *v.server_wire_version < kDirectionalSplits) return notice(v, split_skew_notice());
      return send(CommandVariant::SplitDir, {Value(dir_of(a.dir))}, "split-tab");
    }
    case K::CloseTab: confirm::close_tab_confirm(v, *tab); return std::nullopt;
    default: return notice(v, "action does not apply to this row");
  }
}

bool section_kind(K k) {
  return k == K::ClearDead || k == K::RenameWorkspace || k == K::MoveWorkspace || k == K::RemoveWorkspace;
}
// Relies on the tab kinds being declared together in MenuKind, from NewTab to CloseTab. A kind
// inserted between them counts as a tab action.
bool tab_kind(K k) { return k >= K::NewTab && k <= K::CloseTab; }

}  // namespace

// Checks that the action fits the target before any handler runs. For agents and links it also
// finds the row again from the stored identity.
Failure execute_row_menu_action(MenuTarget target, MenuAction a, View& v, DispatchIo& io, InputState& in) {
  if (const auto* s = std::get_if<MenuTarget::Section>(&target.v)) {
    if (!section_kind(a.kind)) return notice(v, "action does not apply to this row");
    return section_action(*s, a, v, io);
  }
  if (const auto* t = std::get_if<MenuTarget::Tab>(&target.v)) {
    if (!tab_kind(a.kind)) return notice(v, "action does not apply to this row");
    return tab_action(t->id, a, v, io);
  }
  const bool link = std::holds_alternative<MenuTarget::Link>(target.v);
  const AgentIdent& ident =
      link ? std::get<MenuTarget::Link>(target.v).ident : std::get<MenuTarget::Agent>(target.v).ident;
  // The workspace kinds pass through on purpose: agent_action answers them with more exact
  // notices.
  if (a.kind == K::ClearDead || tab_kind(a.kind)) return notice(v, "action does not apply to this row");
  const proto::AgentRow* found = nullptr;
  size_t matches = 0;
  // Exactly one row must match. With none the agent is gone, and with two the action could hit the
  // wrong one, so both end in the notice.
  for (const auto& r : v.layout().agents)
    if (ident.matches(r)) found = &r, ++matches;
  if (matches != 1) return notice(v, fmt::format("agent {} is no longer uniquely here", ident.name));
  const proto::AgentRow row = *found;  // the layout may change under the action
  if (link) {
    if (row.exited) return notice(v, fmt::format("{} has exited", row.name));
    // The place is stored before the action runs, so it is remembered even if the action is then
    // refused. A failed save is ignored and does not stop the action.
    if (auto place = link_place(a)) (void)view_store::save_members(view_store::view_path(),
                                                                  {{view_store::Member::open_target, *place}});
  }
  return agent_action(row, a, v, io, in);
}

void toggle_split_opens(View& v, DispatchIo& io) {
  // Holds the new state, not the current one: true when the setting was anything but Portal.
  const bool portal = v.split_opens != mux_config::SplitOpens::Portal;
  v.split_opens = portal ? mux_config::SplitOpens::Portal : mux_config::SplitOpens::Pane;
  // The menu stays open after a toggle, so its entry must be relabelled after the setting changes.
  relabel_split_toggle(v);
  const char* value = portal ? "portal" : "pane";
  // The write runs in the background so the screen never waits on it; a failed
  // write shows its own notice, and the flipped target holds for this session.
  if (io.write_setting) io.write_setting("split.opens", value);
  v.set_notice(fmt::format("splits open: {}", value));
}

Failure row_menu_execute_selected(View& v, DispatchIo& io, InputState& in) {
  auto& menu = v.overlays.row_menu;
  if (!menu) return std::nullopt;
  const size_t n = menu->popup.targets().size();
  // Clamps a selection past the end: with 3 targets and a selection of 7, index 2 is used. With no
  // targets the index is unused, as the next check closes the menu.
  const size_t index = n == 0 ? 0 : std::min(menu->popup.selection, n - 1);
  if (n == 0 || index >= menu->actions.size()) {
    menu.reset();
    return std::nullopt;
  }
  // The action is copied and the target moved out before the reset, because both live inside the
  // menu that the reset destroys.
  const MenuAction a = menu->actions[index];
  // Handled ahead of the reset so the menu stays open with its new label.
  if (a.kind == K::ToggleSplitOpens) {
    toggle_split_opens(v, io);
    return std::nullopt;
  }
  MenuTarget target = std::move(menu->target);
  menu.reset();
  return execute_row_menu_action(std::move(target), a, v, io, in);
}

bool usable_session_id(std::string_view id) {
  // A leading dash could be read as an option and ".." as a parent directory. An id such as "a.b"
  // passes, while "a..b", "-a" and one of 129 characters do not.
  if (id.empty() || id.size() > 128 || id.front() == '-' || id.find("..") != std::string_view::npos) return false;
  for (const char c : id) {
    // Explicit ASCII ranges keep the answer independent of the locale. A slash, a blank or a byte
    // above ASCII ends in false.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Blocks until the child ends or the limit passes, then turns the outcome into one line of text.
// Failing to start, running out of time, success and other exits are tested in that order, each
// with its own wording.
std::string run_release_hold(const std::string& agents_bin, const std::string& session, const std::string& name,
                             std::chrono::seconds limit) {
  bounded_cmd::Command c(agents_bin, {"mail-hold", "--session", session, "--release"});
  // The runner kills the child's whole group at the limit and reaps it.
  auto run = bounded_cmd::output_with_timeout_result(std::move(c), static_cast<uint64_t>(limit.count()));
  if (!run) return fmt::format("release did not start: {}", run.error().message());
  if (run->timed_out) return fmt::format("release did not finish within {}s and was stopped", limit.count());
  if (run->success()) return fmt::format("hold released for {}; held mail is delivering", name);
  // Prefers the exit code, then the signal that ended the child, and falls back to the raw status
  // when neither is present.
  const std::string status = run->exit_code() ? std::to_string(*run->exit_code())
                             : run->signal()  ? fmt::format("signal {}", *run->signal())
                                              : std::to_string(run->status);
  return fmt::format("release failed ({}); is jiv-agents current?", status);
}

void start_release_hold(std::string agents_bin, std::string session, std::string name,
                        std::function<void(std::string)> post) {
  // The thread is detached and may outlive the caller, so it owns its strings and callback by move
  // and captures no reference. The callback runs on this thread, not the caller's, so it must be
  // able to work from there.
  std::thread([bin = std::move(agents_bin), session = std::move(session), name = std::move(name),
               post = std::move(post)] {
    std::string text = run_release_hold(bin, session, name, kReleaseLimit);
    if (post) post(std::move(text));
  }).detach();
}

}  // namespace jiv::client::row_menu
