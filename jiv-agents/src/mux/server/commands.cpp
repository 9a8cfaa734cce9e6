// What an attached client's commands do to the session: splits, focus, resize
// and moves of panes; creating, selecting, renaming, moving and closing tabs and
// workspaces; copying and repainting. Each command acts on the sending client's
// view; refusals come back to that client as one notice and change nothing, and
// whatever changes the layout is pushed to every client. Commands that start a
// shell finish when the shell has started, on the Core again.
#include <algorithm>

#include "base/text/text.h"
#include "mux/records/backlog_lane.h"
#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/server/tabs.h"
#include "mux/store/squad_store.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

using proto::CommandVariant;

namespace {

// ResizeDir carries a direction and no amount, so each such command moves by this same step.
constexpr float kResizeStep = 0.05f;

// Reads a command field by name, or the first field when the key is empty. The held type must be
// exactly T: a missing field and one of another type both give nullopt, so callers cannot tell the
// two apart.
template <class T>
std::optional<T> field(const proto::Command& cmd, std::string_view key) {
  const proto::Value* v = key.empty() ? (cmd.fields.empty() ? nullptr : &cmd.fields[0]) : cmd.get(key);
  const auto* t = v ? std::get_if<T>(&v->data) : nullptr;
  if (!t) return std::nullopt;
  return *t;
}

// A missing or mistyped field reads as 0, which the arms then look up like any other id. Arms that
// must tell absence from 0 call field directly.
uint64_t u64(const proto::Command& cmd, std::string_view key = {}) { return field<uint64_t>(cmd, key).value_or(0); }

// Falls back to Down when the field is missing, then converts the wire direction to the tree's
// own.
tree::Dir dir(const proto::Command& cmd, std::string_view key = {}) {
  return tree_dir(field<proto::Dir>(cmd, key).value_or(proto::Dir::Down));
}

// Gives the working directory for new shells; a workspace without origins yields an empty string.
std::string first_origin(const squad::Squad& s) { return s.origins.empty() ? std::string() : s.origins.front(); }


}  // namespace

// Finds the tab by id inside the client's workspace, and gives nullopt when either one is gone.
// The pointer aims into ws_, so it must not be kept across changes to the workspace list; work
// that finishes later holds ids and looks them up again.
std::optional<std::pair<squad::Squad*, size_t>> Core::view_tab_of(const Client& c) {
  squad::Squad* s = ws_.squad(c.view_squad);
  if (!s) return std::nullopt;
  for (size_t i = 0; i < s->tabs.size(); ++i)
    if (s->tabs[i].id == c.view_tab) return std::pair{s, i};
  return std::nullopt;
}

// `except` spares the live workspace being renamed, but it is not applied to stored names.
// Creating a workspace passes 0 because it has no id yet. Unnamed workspaces never match, since an
// empty optional differs from any string.
bool Core::named_squad_taken(const std::string& name, uint64_t except) const {
  if (std::any_of(ws_.squads.begin(), ws_.squads.end(),
                  [&](const squad::Squad& s) { return s.id != except && s.name == name; }))
    return true;
  // A workspace another server, or an earlier run, stored under the name keeps it.
  const auto stored = squad_store::load();
  return std::any_of(stored.squads.begin(), stored.squads.end(),
                     [&](const squad_store::StoredSquad& s) { return s.name == name; });
}

// Drops a workspace's stored record when it has a name. A failed removal is logged and not
// reported to the caller, which carries on; on success the generations handed back overwrite the
// ones held here.
void Core::forget_stored_squad(const std::optional<std::string>& name, const std::string& key) {
  if (!name) return;
  auto r = squad_store::remove_with_generations(&generations_, *name, key);
  if (!r)
    e2e_log("workspace store removal failed: " + r.error().text);
  else
    for (auto& [id, gen] : r->generations) generations_[id] = gen;
}

// Runs one command for one client. Arms that hand over to a helper with a bool answer pass that
// answer on, and the others return false; from remove_squad, true means that no workspace is left.
bool Core::command(uint64_t client, const proto::Command& cmd) {
  Client* c = find(client);
  if (!c) return false;
  // Taken once before the switch, so an arm must finish with it before calling anything that adds
  // or removes tabs or workspaces.
  const auto view = view_tab_of(*c);
  // The arms that act on the view tab drop the command when it is gone.
  const auto tab = [&]() -> tree::Tab* { return view ? &view->first->tabs[view->second] : nullptr; };
  const auto area = area_rect(tab_area(c->view_tab));
  switch (cmd.variant) {
    case CommandVariant::SplitDir:
      // split_view dereferences the view without testing it, so this check is its precondition;
      // the same goes for move_pane below.
      if (tab()) split_view(client, dir(cmd));
      return false;
    case CommandVariant::ClosePane:
      return tab() ? close_by_operator(tab()->focus) : false;
    case CommandVariant::FocusDir: {
      if (!tab()) return false;
      auto to = tree::navigate(tab()->root, area, tab()->focus, dir(cmd));
      if (!to) {
        notice(client, "no pane in that direction");
        return false;
      }
      tab()->focus = *to;
      // Only the focus changed and no pane moved or changed size. The pushes for changed trees,
      // tabs or views pass true.
      push_layout(false);
      return false;
    }
    case CommandVariant::ResizeDir:
      if (!tab()) return false;
      if (!tree::resize(*tab(), area, dir(cmd), kResizeStep)) {
        notice(client, "cannot resize further");
        return false;
      }
      push_layout(true);
      return false;
    case CommandVariant::ResizeSeam:
      // A seam that cannot be moved is dropped without a notice or a push, unlike a refused
      // ResizeDir.
      if (tab() &&
          tree::set_seam_pos(tab()->root, area, u64(cmd, "a"), u64(cmd, "b"), static_cast<uint16_t>(u64(cmd, "pos"))))
        push_layout(true);
      return false;
    case CommandVariant::MovePane:
      // Mover and target go through as optionals so that move_pane can replace missing ones with
      // the focused pane and its neighbour.
      if (tab()) move_pane(client, field<uint64_t>(cmd, "mover"), field<uint64_t>(cmd, "target"), dir(cmd, "dir"));
      return false;
    case CommandVariant::BreakPane: {
      auto made = pane_break(u64(cmd, "pane"), std::nullopt);
      if (!made) {
        notice(client, made.error().message);
        return false;
      }
      // pane_break answers with the new tab's id; the lookup supplies its workspace, and the
      // sender's view follows the pane there.
      if (auto at = ws_.find_tab(*made)) set_view(client, at->first, *made);
      push_layout(true);
      return false;
    }
    case CommandVariant::JoinTab: {
      auto joined = tab_join(proto::TabSel{proto::TabSel::Kind::Id, u64(cmd, "src_tab"), {}}, u64(cmd, "anchor_pane"),
                             dir(cmd, "dir"));
      if (!joined) notice(client, joined.error().message);
      return false;
    }
    case CommandVariant::NewTab:
      if (view) new_tab(client);
      return false;
    case CommandVariant::SelectTab: {
      auto at = ws_.find_tab(u64(cmd));
      if (!at) {
        notice(client, "no such tab");
        return false;
      }
      set_view(client, at->first, u64(cmd));
      push_layout(true);
      return false;
    }
    case CommandVariant::NextTab:
    case CommandVariant::PrevTab: {
      squad::Squad* s = ws_.squad(c->view_squad);
      if (!s) return false;
      const size_t n = s->tabs.size();
      // Besides refusing a lone tab, this keeps n from being 0 in the modulo below.
      if (n < 2) {
        notice(client, "no other tab");
        return false;
      }
      // If the viewed tab has gone, stepping starts from the workspace's active tab instead.
      const size_t at = view ? view->second : s->active_index();
      // Both directions wrap. With three tabs, Next from index 2 gives 0, and Prev from 0 gives (0
      // + 3 - 1) % 3 = 2; adding n first keeps the unsigned subtraction from going below zero.
      const size_t to = cmd.variant == CommandVariant::NextTab ? (at + 1) % n : (at + n - 1) % n;
      set_view(client, s->id, s->tabs[to].id);
      push_layout(true);
      return false;
    }
    case CommandVariant::CloseTab:
      if (!view) return false;
      return close_tab_cascade(view->first->id, view->second).value_or(false);
    case CommandVariant::SelectSquad: {
      const squad::Squad* s = ws_.squad(u64(cmd));
      if (!s) {
        notice(client, "no such workspace");
        return false;
      }
      // An active index past the end falls back to the first tab, which relies on a workspace
      // having at least one.
      set_view(client, s->id, s->tabs[s->active_tab < s->tabs.size() ? s->active_tab : 0].id);
      push_layout(true);
      return false;
    }
    case CommandVariant::CopySelection:
      copy_selection(client);
      return false;
    case CommandVariant::FocusPane: {
      const uint64_t pane = u64(cmd);
      // The pane is searched for across workspaces, so focusing it can take the client to another
      // workspace and tab, not just move the focus within the current one.
      auto at = ws_.find_pane(pane);
      if (!at) {
        notice(client, "no such pane");
        return false;
      }
      squad::Squad* s = ws_.squad(at->first);
      set_view(client, s->id, s->tabs[at->second].id);
      s->tabs[at->second].focus = pane;
      mark_seen_if_done(pane);
      // The layout goes out before a held seat or placeholder is filled. A client whose size is
      // still 0 gets 24 rows by 80 columns for the seat.
      push_layout(true);
      // Focusing a held seat's screen fills the seat with its row's viewer.
      if (portal_of(pane) && !portal_seat_is_viewer(pane))
        (void)fill_held_portal_seat(client, s->id, c->rows ? c->rows : 24, c->cols ? c->cols : 80, pane);
      // Focusing a worker's held placeholder resumes the worker into it.
      if (is_held_placeholder(pane)) focus_held_pane(client, pane);
      return false;
    }
    case CommandVariant::RedrawPane:
      redraw_pane(client, field<uint64_t>(cmd, "pane"));
      return false;
    case CommandVariant::NewSquad:
      new_squad(client, field<std::string>(cmd, "name").value_or(""), field<std::string>(cmd, "origin"));
      return false;
    case CommandVariant::RenameTab: {
      auto at = ws_.find_tab(u64(cmd, "tab"));
      if (!at) {
        notice(client, "no such tab");
        return false;
      }
      ws_.squad(at->first)->tabs[at->second].name = clean_tab_name(field<std::string>(cmd, "name"));
      push_layout(true);
      return false;
    }
    case CommandVariant::RenameSquad: {
      squad::Squad* s = ws_.squad(u64(cmd, "squad"));
      if (!s) {
        notice(client, "no such workspace");
        return false;
      }
      const std::optional<std::string> name = clean_tab_name(field<std::string>(cmd, "name"));
      // Cleaning may leave no name, which makes the workspace unnamed and needs no uniqueness
      // test. Keeping the present name skips the test too, because the store may already hold that
      // name for this very workspace.
      if (name && name != s->name && named_squad_taken(*name, s->id)) {
        notice(client, "name taken");
        return false;
      }
      s->name = name;
      push_layout(true);
      return false;
    }
    case CommandVariant::RemoveSquad:
      return remove_squad(client, u64(cmd));
    case CommandVariant::MoveSquad: {
      auto& list = ws_.squads;
      const uint64_t id = u64(cmd, "squad");
      const auto it = std::find_if(list.begin(), list.end(), [&](const squad::Squad& s) { return s.id == id; });
      if (it == list.end()) {
        notice(client, "no such workspace");
        return false;
      }
      const int64_t i = it - list.begin(), last = static_cast<int64_t>(list.size()) - 1;
      // A large delta stops at the ends: in a list of four, index 1 with delta 5 clamps from 6 to
      // 3. A missing delta counts as 0, and an unchanged position is not pushed.
      const int64_t to = std::clamp(i + field<int64_t>(cmd, "delta").value_or(0), int64_t{0}, last);
      if (to == i) return false;
      squad::Squad moved = std::move(*it);
      // Erasing first makes `to` the final index: moving A to 2 in A B C D leaves B C D, and
      // inserting at 2 gives B C A D.
      list.erase(it);
      list.insert(list.begin() + to, std::move(moved));
      push_layout(true);
      return false;
    }
    case CommandVariant::MoveTab: {
      const uint64_t moved = u64(cmd, "tab"), dest = u64(cmd, "squad");
      auto r = ws_.move_tab(moved, dest);
      if (!r) {
        notice(client, r.error());
        return false;
      }
      // Looked up after the move, since a pointer taken earlier might not survive a change to the
      // workspaces.
      squad::Squad* to = ws_.squad(dest);
      // Every client watching the moved tab follows it to the new workspace, not just the sender.
      // The destination's active tab changes only if someone was watching, and the last index is
      // right because the moved tab goes to the end.
      for (auto& other : clients_)
        if (other.view_tab == moved) {
          to->active_tab = to->tabs.size() - 1;
          other.view_squad = dest;
        }
      if (*r) reanchor_views();
      push_layout(true);
      return false;
    }
    case CommandVariant::ReorderTab: {
      const uint64_t moved = u64(cmd, "tab"), squad_id = u64(cmd, "squad");
      auto at = ws_.find_tab(moved);
      if (!at) {
        notice(client, "no such tab");
        return false;
      }
      // The client names the workspace it saw the tab in; if the tab has moved since, the command
      // is refused rather than applied to the order of its new workspace.
      if (at->first != squad_id) {
        notice(client, "tab moved to another workspace");
        return false;
      }
      if (reorder_tab(squad_id, moved, field<int64_t>(cmd, "delta").value_or(0))) push_layout(true);
      return false;
    }
    case CommandVariant::ResumeAgent:
      resume_for_client(client, field<std::string>(cmd, "name").value_or(""));
      return false;
    case CommandVariant::RespawnAgent:
      respawn_agent(client, field<std::string>(cmd, "name").value_or(""));
      return false;
    case CommandVariant::DetachPane:
      detach_worker_pane(client, u64(cmd, "pane"));
      return false;
    case CommandVariant::PeekAgent:
      peek_agent(client, field<std::string>(cmd, "name").value_or(""), u64(cmd, "seq"));
      return false;
    case CommandVariant::StopAgent:
      // Session and pane id stay optional here, so the helper can tell a missing value from an
      // empty string or 0; RemoveAgent does the same.
      return stop_agent_command(client, field<std::string>(cmd, "name").value_or(""),
                                field<std::string>(cmd, "harness_session_id"), field<uint64_t>(cmd, "pane_id"));
    case CommandVariant::RemoveAgent:
      return remove_agent_command(client, field<std::string>(cmd, "name").value_or(""),
                                  field<std::string>(cmd, "harness_session_id"), field<uint64_t>(cmd, "pane_id"));
    case CommandVariant::RenameAgent:
      rename_agent_command(client, field<std::string>(cmd, "name").value_or(""),
                           field<std::string>(cmd, "new_name").value_or(""));
      return false;
    case CommandVariant::MailAgent:
      mail_agent_command(client, field<std::string>(cmd, "name").value_or(""),
                         field<std::string>(cmd, "text").value_or(""));
      return false;
    case CommandVariant::ReapAgents:
      reap_agents_command(client);
      return false;
    case CommandVariant::BacklogVerb: {
      // The wire's BacklogVerb variants are declared in the records' order.
      const auto verb = field<proto::Tagged>(cmd, "verb");
      // The wire variant's number is cast straight to the enum, so the two lists have to be
      // extended together and in the same order.
      backlog_verb(client, field<std::string>(cmd, "node").value_or(""),
                   static_cast<proto::BacklogVerb>(verb ? verb->variant : 0));
      return false;
    }
    case CommandVariant::DispatchNode:
    case CommandVariant::DispatchPlan:
      dispatch_card(client, field<std::string>(cmd, "node").value_or(""), field<std::string>(cmd, "account"),
                    cmd.variant == CommandVariant::DispatchPlan);
      return false;
    case CommandVariant::AttachAgent: {
      // The default placement stands when the field is absent or holds some other kind of record.
      proto::PanePlacement placement;
      if (const proto::Value* v = cmd.get("placement"))
        if (const auto* pl = v->record<proto::PanePlacement>()) placement = *pl;
      attach_agent_command(client, field<std::string>(cmd, "id").value_or(""), placement);
      return false;
    }
    case CommandVariant::ClosePortal:
      close_portal(client, u64(cmd, "seat"));
      return false;
    case CommandVariant::DismissMember:
      dismiss_member(client, u64(cmd, "squad"), field<std::string>(cmd, "attach_id").value_or(""));
      return false;
    case CommandVariant::StopExternal:
      stop_external_command(client, field<std::string>(cmd, "attach_id").value_or(""));
      return false;
    case CommandVariant::RemoveExternal:
      remove_external_command(client, field<std::string>(cmd, "attach_id").value_or(""),
                              field<std::string>(cmd, "name").value_or(""));
      return false;
    case CommandVariant::SweepDead:
      sweep_dead_sideline(client);
      return false;
    case CommandVariant::RecruitAgents: {
      // Items that are not strings are skipped, and a missing list leaves this empty;
      // recruit_agents is called either way.
      std::vector<std::string> ids;
      if (const proto::Value* v = cmd.get("ids"))
        if (const auto* list = std::get_if<proto::List>(&v->data))
          for (const auto& item : list->items)
            if (const auto* id = std::get_if<std::string>(&item.data)) ids.push_back(*id);
      recruit_agents(client, field<std::string>(cmd, "squad").value_or(""), ids);
      return false;
    }
    case CommandVariant::ToggleDiffPane:
      return toggle_diff_pane(client, c->view_squad, c->view_tab, tab_area(c->view_tab), field<std::string>(cmd, "agent"),
                              field<uint64_t>(cmd, "pane"));
    // With this default, a variant that has no arm still compiles and reaches the client as a
    // notice carrying its name.
    default:
      notice(client, not_built_yet(proto::variant_name(cmd.variant), unbuilt::agents));
      return false;
  }
}

void Core::dismiss_member(uint64_t client, uint64_t squad_id, const std::string& attach_id) {
  auto members = members_.squad_members.find(squad_id);
  if (members == members_.squad_members.end()) return notice(client, "no such workspace");
  // Only a tombstone is dismissed: a live member leaves by the evidence, never by a click.
  const auto gone = std::erase_if(members->second, [&](const squad_store::StoredMember& m) {
    return m.tombstone && m.attach_id == attach_id;
  });
  // Zero covers both an unknown id and a live member, because the predicate demands the tombstone
  // as well as the id.
  if (gone == 0) return notice(client, "no such tombstoned member");
  // If no snapshot can be made, nothing is persisted here, yet the member is already gone from
  // memory and the layout is still pushed.
  if (auto snap = snapshot_squad(squad_id)) persist_snapshots_if_current({std::move(*snap)}, "dismiss");
  push_layout(true);
}

void Core::publish_backlog(std::vector<proto::BacklogCard> queue) {
  // An unchanged queue is dropped here to spare clients a needless push.
  if (queue == backlog_) return;
  backlog_ = std::move(queue);
  push_layout(false);
}

void Core::apply_backlog(msg::Backlog m) {
  // The reader sends only changes, but its first board is sent whole: an empty
  // board on an empty lane changes nothing a client sees.
  if (m.cards == backlog_ && m.lanes == board_.lanes && m.claims == board_.claims && m.prs == board_.prs &&
      m.sessions == board_.sessions && m.stale == board_.stale)
    return;
  // The cards must be moved out before the rest of the message is, as they live in backlog_ and
  // not in board_. The clear below is needed because a moved-from vector has unspecified contents.
  backlog_ = std::move(m.cards);
  board_ = std::move(m);
  board_.cards.clear();
  push_layout(false);
}

// Works in two phases: it orders a shell now, and places the pane once the shell has started.
// Other commands may run in between, so the callback captures ids and finds everything again.
void Core::split_view(uint64_t client, tree::Dir side) {
  const Client* c = find(client);
  const auto view = view_tab_of(*c);
  const tree::Tab& tab = view->first->tabs[view->second];
  const uint64_t focused = tab.focus, tab_id = tab.id;
  SpawnOrder order;
  order.shell = true;
  order.cwd = first_origin(*view->first);
  const auto area = tab_area(tab_id);
  order.rows = area.first;
  order.cols = area.second;
  // The shell starts at the focused pane's present size, or at the whole tab area if that pane has
  // no entry.
  if (auto it = panes_.find(focused); it != panes_.end()) {
    order.rows = it->second.rows;
    order.cols = it->second.cols;
  }
  spawn_then(std::move(order), std::nullopt,
             [client, focused, tab_id, side](Core& core, Result<uint64_t, std::string> r) {
               if (!r) {
                 core.notice(client, "split failed: " + r.error());
                 return false;
               }
               // The tab may have gone while the shell started; the pane goes with it.
               auto at = core.ws_.find_tab(tab_id);
               if (!at) {
                 core.drop_pane_entry(*r, true);
                 return false;
               }
               // Searching by tab id finds the tab even if it was moved to another workspace while
               // the shell started.
               tree::Tab& tab = core.ws_.squad(at->first)->tabs[at->second];
               // Splits the pane that was focused when the command arrived, even if the focus has
               // moved since. If that pane is gone or too small, the split is refused and the new
               // shell's pane is dropped, so no pane is left outside a tree.
               auto split = tree::split_at(tab.root, area_rect(core.tab_area(tab_id)), focused, side, *r);
               if (!split) {
                 core.drop_pane_entry(*r, true);
                 core.notice(client, split.error().message());
                 return false;
               }
               tab.focus = *r;
               core.push_layout(true);
               return false;
             });
}

// Moves a pane beside another, within the viewed tab or between tabs. Without a mover the focused
// pane moves; without a target the neighbour on the given side is used, searched for in the viewed
// tab.
void Core::move_pane(uint64_t client, const std::optional<uint64_t>& mover_given,
                     const std::optional<uint64_t>& target_given, tree::Dir side) {
  const Client* c = find(client);
  const auto view = view_tab_of(*c);
  tree::Tab& view_tab = view->first->tabs[view->second];
  const auto area = area_rect(tab_area(view_tab.id));
  const uint64_t mover = mover_given.value_or(view_tab.focus);
  uint64_t target = 0;
  if (target_given) {
    target = *target_given;
  } else if (auto next = tree::navigate(view_tab.root, area, mover, side)) {
    target = *next;
  } else {
    notice(client, "no pane in that direction");
    return;
  }
  const auto from = ws_.find_pane(mover), to = ws_.find_pane(target);
  // The pairs hold workspace id and tab index, so they differ when the panes sit in different
  // tabs. If either pane is not found, move_leaf below gives the answer.
  if (from && to && *from != *to) {
    // Across tabs: the mover lands beside the target, then leaves its own tab;
    // both trees are changed on copies and kept only when both edits hold.
    squad::Squad* ts = ws_.squad(to->first);
    tree::Tab& into = ts->tabs[to->second];
    tree::Node landed = into.root;
    auto split = tree::split_at(landed, area_rect(tab_area(into.id)), target, side, mover);
    if (!split) {
      // Split errors are reworded as move errors, so the client reads the same messages as for a
      // move inside one tab; anything but TooSmall is reported as a pane that is gone.
      notice(client, split.error().kind == tree::SplitError::Kind::TooSmall
                         ? tree::MoveError{tree::MoveError::Kind::TooSmall}.message()
                         : tree::MoveError{tree::MoveError::Kind::PaneGone}.message());
      return;
    }
    squad::Squad* fs = ws_.squad(from->first);
    tree::Tab left = fs->tabs[from->second];
    const auto out = tree::detach_leaf(left, area_rect(tab_area(left.id)), mover);
    if (out.kind == tree::DetachOutcome::Kind::Refused) {
      notice(client, out.error.message());
      return;
    }
    // Nothing in ws_ has changed before this point, so each earlier return leaves both tabs as
    // they were. The target is written before the source tab may be removed, since a removal can
    // shift tabs and leave `into` dangling.
    into.root = std::move(landed);
    into.focus = mover;
    // A tab that loses its last pane is removed along with its recorded size, and clients that
    // were viewing it need a new view. `left` is a copy, so its id can still be read after the
    // removal.
    if (out.kind == tree::DetachOutcome::Kind::LastPane) {
      (void)ws_.remove_tab(from->first, from->second);
      tab_sizes_.erase(left.id);
      reanchor_views();
    } else {
      fs->tabs[from->second] = std::move(left);
    }
    push_layout(true);
    return;
  }
  auto moved = tree::move_leaf(view_tab, area, mover, target, side);
  if (moved) {
    push_layout(true);
    return;
  }
  // A pane already in the requested place is no refusal: the client gets no notice and no layout
  // is pushed.
  if (moved.error().kind != tree::MoveError::Kind::AlreadyThere) notice(client, moved.error().message());
}

// Expects the client and its workspace to exist, which the NewTab arm ensures. The shell starts at
// the client's full size and in the workspace's first origin.
void Core::new_tab(uint64_t client) {
  const Client* c = find(client);
  const squad::Squad* s = ws_.squad(c->view_squad);
  SpawnOrder order;
  order.shell = true;
  order.cwd = first_origin(*s);
  order.rows = c->rows;
  order.cols = c->cols;
  const uint64_t squad_id = s->id;
  spawn_then(std::move(order), std::nullopt, [client, squad_id](Core& core, Result<uint64_t, std::string> r) {
    if (!r) {
      core.notice(client, "new tab failed: " + r.error());
      return false;
    }
    squad::Squad* s = core.ws_.squad(squad_id);
    // The workspace may have been removed while the shell started; its pane is then dropped,
    // because no tab will hold it.
    if (!s) {
      core.drop_pane_entry(*r, true);
      core.notice(client, "new tab failed: selected workspace vanished");
      return false;
    }
    core.append_tab(*s, *r);
    // append_tab has just put the new tab last, so back() is the tab to show.
    core.set_view(client, squad_id, s->tabs.back().id);
    core.push_layout(true);
    return false;
  });
}

// Checks the name twice: now, so that a bad name does not start a shell, and again in the
// callback, since the name is not reserved in the meantime.
void Core::new_squad(uint64_t client, std::string raw, std::optional<std::string> origin) {
  const std::string name(text::trim(raw, text::Blanks::Unicode));
  if (name.empty()) {
    notice(client, "name required");
    return;
  }
  if (named_squad_taken(name, 0)) {
    notice(client, "name taken");
    return;
  }
  const Client* c = find(client);
  // Only an origin given with the command is recorded for the workspace. Without one, the viewed
  // workspace's first origin serves as the shell's starting directory and is not inherited.
  std::vector<std::string> origins;
  if (origin) origins.push_back(*origin);
  SpawnOrder order;
  order.shell = true;
  if (origin)
    order.cwd = *origin;
  else if (const squad::Squad* viewed = ws_.squad(c->view_squad))
    order.cwd = first_origin(*viewed);
  order.rows = c->rows;
  order.cols = c->cols;
  spawn_then(std::move(order), std::nullopt, [client, name, origins](Core& core, Result<uint64_t, std::string> r) {
    if (!r) {
      core.notice(client, "new workspace failed: " + r.error());
      return false;
    }
    // Another workspace may have taken the name while the shell started.
    if (core.named_squad_taken(name, 0)) {
      core.drop_pane_entry(*r, true);
      core.notice(client, "name taken");
      return false;
    }
    tree::Tab tab;
    tab.root = tree::Node::leaf(*r);
    tab.id = core.next_tab_id();
    tab.focus = *r;
    const uint64_t id = core.next_squad_id_++;
    // Copied out because `tab` is moved into the workspace before the view is set.
    const uint64_t tab_id = tab.id;
    core.ws_.add_squad(id, origins, name, std::move(tab));
    core.set_view(client, id, tab_id);
    core.push_layout(true);
    return false;
  });
}

// Takes down a workspace with its stored record, panes and tab sizes. The answer is true when it
// was the last one, and false after a refusal or when others remain.
bool Core::remove_squad(uint64_t client, uint64_t squad_id) {
  const auto it =
      std::find_if(ws_.squads.begin(), ws_.squads.end(), [&](const squad::Squad& s) { return s.id == squad_id; });
  if (it == ws_.squads.end()) {
    notice(client, "no such workspace");
    return false;
  }
  forget_stored_squad(it->name, it->key);
  // Ids are gathered before anything is dropped, so the loops below do not walk trees that are
  // being changed.
  std::vector<uint64_t> tabs, panes;
  for (const auto& t : it->tabs) {
    tabs.push_back(t.id);
    for (uint64_t p : tree::leaves(t.root)) panes.push_back(p);
  }
  for (uint64_t p : panes) drop_pane_entry(p, true);
  // Searches again by id instead of reusing `it`, which may not have survived the pane drops.
  ws_.squads.erase(
      std::find_if(ws_.squads.begin(), ws_.squads.end(), [&](const squad::Squad& s) { return s.id == squad_id; }));
  for (uint64_t t : tabs) tab_sizes_.erase(t);
  // With no workspace left there is nothing to view or lay out, so the views are not re-anchored
  // and no layout is pushed.
  if (ws_.squads.empty()) {
    ws_.active.reset();
    return true;
  }
  // The active id must name a workspace that exists, so it passes to the first one left before the
  // views are re-anchored.
  if (ws_.active == squad_id) ws_.active = ws_.squads.front().id;
  reanchor_views();
  push_layout(true);
  return false;
}

void Core::copy_selection(uint64_t client) {
  const Client* c = find(client);
  const auto view = view_tab_of(*c);
  auto it = view ? panes_.find(view->first->tabs[view->second].focus) : panes_.end();
  if (it != panes_.end() && it->second.terminal) {
    vt::Pane& term = *it->second.terminal;
    std::string text = term.selection_to_string();
    // Without a selection, the block that a default BlockSel picks is copied instead, but only if
    // it is complete, not truncated and not implicit. Otherwise the text stays empty and the
    // client is told that nothing is selected.
    if (text.empty())
      if (auto block = term.read_block(proto::BlockSel{}))
        if (block->second.complete && !block->second.truncated && !block->second.implicit) text = block->first;
    if (!text.empty()) {
      send_copy(client, std::move(text));
      return;
    }
  }
  notice(client, "nothing selected");
}

// Repaints the given pane, or the focused one when none is given. Every client that has the pane
// visible gets the frame, while the closing notice goes to the sender alone.
void Core::redraw_pane(uint64_t client, std::optional<uint64_t> given) {
  const Client* c = find(client);
  const auto view = view_tab_of(*c);
  if (!given && !view) return;
  const uint64_t pane = given ? *given : view->first->tabs[view->second].focus;
  auto it = panes_.find(pane);
  if (it == panes_.end()) {
    notice(client, std::to_string(pane) + ": no such pane");
    return;
  }
  PaneEntry& entry = it->second;
  // Captured once before the nudge, so all viewers receive the same screen; whatever the child
  // redraws in response comes later.
  const proto::Frame frame = entry.terminal->frame();
  // A pane without a child has nothing to nudge, but its viewers still get the frame.
  if (entry.child) entry.child->nudge_winch(entry.rows, entry.cols);
  size_t viewers = 0;
  for (auto& other : clients_) {
    // Binary search needs each client's visible list to be kept sorted by pane id.
    if (!std::binary_search(other.visible.begin(), other.visible.end(), pane)) continue;
    entry.counters->frames_composited.fetch_add(1);
    other.outbox->put_frame(pane, frame);
    ++viewers;
  }
  e2e_log("redraw pane " + std::to_string(pane) + ": nudged " + std::to_string(entry.rows) + "x" +
          std::to_string(entry.cols) + ", re-seeded to " + std::to_string(viewers) + " viewer(s)");
  notice(client, "pane " + std::to_string(pane) + " repaint requested");
}

}  // namespace jiv::mux_server
