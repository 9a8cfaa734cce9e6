// Every way a pane leaves the session: its row in the journal, its leaf out of
// its tab, the tab and workspace it emptied, its entry and child torn down, and
// the reaper that turns finished children into closes.
#include "mux/server/pane_close.h"

#include <signal.h>

#include <cstdio>

#include "base/time_text/time_text.h"
#include "mux/journal/journal.h"
#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {

namespace pane_close {

namespace {
// An absent value becomes JSON null and its key is still written, so a reader of the journal can
// tell "unknown" from a row of another shape. A string that is present but empty stays a string.
json_text::Json text_or_null(const std::optional<std::string>& v) { return v ? json_text::Json(*v) : nullptr; }

// Both row builders end here, so the outer keys are the same for each type. `data` is taken by
// value and moved in, which leaves the caller's object spent.
json_text::Json envelope(std::string_view ts, std::string_view type, json_text::Json data) {
  json_text::Json row = json_text::Json::object();
  row["ts"] = ts;
  row["type"] = type;
  row["source"] = "daemon";
  row["data"] = std::move(data);
  return row;
}
}  // namespace

// Pure: everything comes in as an argument, the stamp included, so the same inputs give the same
// row. The three optional facts go through text_or_null; a pane with no name and no registry row
// still gets `name`, `harness_session` and `harness`, all null.
json_text::Json pane_closed_row(std::string_view session, uint64_t pane, uint64_t squad, std::string_view cause,
                                std::string_view reason, const std::optional<std::string>& name,
                                const std::optional<std::string>& harness_session,
                                const std::optional<std::string>& harness, std::string_view ts) {
  json_text::Json data = json_text::Json::object();
  data["mux_session"] = session;
  data["pane"] = pane;
  data["squad"] = squad;
  data["cause"] = cause;
  data["reason"] = reason;
  data["name"] = text_or_null(name);
  data["harness_session"] = text_or_null(harness_session);
  data["harness"] = text_or_null(harness);
  return envelope(ts, "pane_closed", std::move(data));
}

// The stop row calls its text `cause` and has no `reason` key, unlike the pane row; record_exit
// passes its own `reason` for it.
json_text::Json server_stopped_row(std::string_view session, std::string_view cause, uint64_t panes,
                                   std::string_view ts) {
  json_text::Json data = json_text::Json::object();
  data["mux_session"] = session;
  data["cause"] = cause;
  data["panes"] = panes;
  return envelope(ts, "server_stopped", std::move(data));
}

std::string now_stamp() { return time_text::now_rfc3339_like(); }

}  // namespace pane_close

// Must run while the pane still has its entry: the name is read from panes_, and after
// drop_pane_entry it would be recorded as null. A pane without an entry is still recorded, just
// without a name.
void Core::emit_pane_closed(uint64_t pane, uint64_t squad_id, std::string_view cause, const std::string& reason) {
  std::optional<std::string> name, harness_session, harness;
  if (auto it = panes_.find(pane); it != panes_.end()) name = it->second.name;
  // The row is matched by session and pane together, because the registry also holds agents of
  // other sessions whose pane numbers may be the same. With no match both harness facts stay null.
  if (const auto* row = mux_agents::hosting_row(agent_rows_, session_, pane)) {
    harness_session = row->harness_session_id;
    harness = row->harness;
  }
  mux_journal::queue_agents_event(mux_journal::pane_send_audit_events_path(),
                                  pane_close::pane_closed_row(session_, pane, squad_id, cause, reason, name,
                                                              harness_session, harness, pane_close::now_stamp()));
}

// Runs in three steps whose order matters: the layout is stored if there is one worth keeping, the
// stop row is queued, and the journal is flushed last so that the row is part of what the flush
// waits for. Skipping the layout does not skip the row.
void Core::record_exit(const std::string& reason) {
  // The last layout is written whole, unless there was none yet or a restore was still building it.
  if (!first_attach_done_) {
    std::fprintf(stderr, "jiv mux: shutdown before the first attach; no layout captured\n");
  } else if (startup_restore_pending_) {
    std::fprintf(stderr, "jiv mux: shutdown while startup restore was pending; no layout captured\n");
  } else {
    std::vector<squad_store::SquadSnapshot> snapshots;
    std::vector<uint64_t> ids;
    // The ids are copied out first, so no iterator into ws_.squads is held while snapshot_squad
    // runs. A workspace that yields no snapshot is left out of the set, and an empty set is not
    // persisted at all.
    for (const auto& s : ws_.squads) ids.push_back(s.id);
    for (const uint64_t id : ids)
      if (auto snap = snapshot_squad(id)) snapshots.push_back(std::move(*snap));
    if (!snapshots.empty()) persist_snapshots_if_current(snapshots, "shutdown");
    topology_dirty_ = false;
    last_flush_ = std::chrono::steady_clock::now();
  }
  mux_journal::queue_agents_event(mux_journal::pane_send_audit_events_path(),
                                  pane_close::server_stopped_row(session_, reason, pane_count(), pane_close::now_stamp()));
  // Queueing alone does not wait, so this gives the journal up to two seconds before the server
  // goes on stopping. A timeout is only reported; it does not hold up the exit.
  if (!mux_journal::flush_agents_journal(std::chrono::seconds(2)))
    std::fprintf(stderr, "jiv mux: warn: the journal did not take the stop within 2s\n");
}

// Forgets everything kept under this pane id, but leaves the tree alone; callers take the leaf out
// themselves. Erasing an absent key does nothing, so an id with no entry is fine. With `kill` the
// child is handed to kill_async and its rc directory removed; without it the directory stays and
// the child handle goes with the entry.
void Core::drop_pane_entry(uint64_t pane, bool kill) {
  if (auto it = panes_.find(pane); it != panes_.end()) {
    {
      // The roster's key is the pid and keeper pair held in the entry, so this has to come before
      // the entry is erased. The inner scope lets go of the lock before the directory removal and
      // the kill.
      std::lock_guard roster(children_->mu);
      children_->members.erase({it->second.pid, it->second.keeper});
    }
    if (it->second.rc_dir && kill) {
      // The error_code overload keeps a failed removal from throwing; the result is ignored and
      // the close goes on.
      std::error_code ec;
      std::filesystem::remove_all(*it->second.rc_dir, ec);
    }
    // The child is moved out before the erase, which would otherwise destroy it together with the
    // entry.
    if (kill) kill_async(std::move(it->second.child));
    panes_.erase(it);
  }
  forget_viewer_entries(pane);
  parking_.erase(pane);
  pane_claims_.erase(pane);
  claimable_panes_.erase(pane);
  human_input_.erase(pane);
  detached_.erase(pane);
  withheld_presses_.erase(pane);
  wheel_gates_.erase(pane);
  held_workers_.erase(pane);
  first_output_.erase(pane);
  {
    std::unique_lock lock(counters_->mu);
    counters_->by_pane.erase(pane);
  }
  if (auto w = wait_ticks_.find(pane); w != wait_ticks_.end()) {
    // Publishing comes before the erase so that waits subscribed to this feed learn that the pane
    // ended and can answer PaneExited. Once the feed is gone, wait_plan refuses new waits on the
    // pane.
    w->second->publish([](WaitTick& t) { t.exited = true; });
    wait_ticks_.erase(w);
  }
}

// The usual way in, with parking allowed. Passing `may_park` as false to close_pane_now instead
// rules out the attempts to keep a pane whose viewer died.
bool Core::close_pane_for(uint64_t pane, const std::string& message, bool by_operator) {
  return close_pane_now(pane, message, by_operator, true);
}

// Returns true only when the close removed the last workspace. False covers all else: the pane was
// not in the tree, it was kept by a reattach or a park, or other panes or workspaces remain. For a
// real close the order is journal row, entry and child, leaf, then the emptied tab and workspace.
bool Core::close_pane_now(uint64_t pane, const std::string& message, bool by_operator, bool may_park) {
  const auto where = ws_.find_pane(pane);
  if (!where) {
    // A pane in no tab can still have an entry and a child, so those are torn down here. No
    // journal row is written and no layout is pushed, since nothing leaves the tree.
    parking_.erase(pane);
    drop_pane_entry(pane, true);
    return false;
  }
  // A viewer whose parked screen is on its way is closed by that screen's arrival.
  if (!by_operator && parking_.count(pane)) return false;
  // Only an operator's close gets here with a parking under way, and it cancels it; for a dead
  // viewer the check above has already returned.
  parking_.erase(pane);
  if (const auto seat = portal_of(pane); seat && panes_.count(pane) && panes_.at(pane).program) {
    // A parked screen that ends is not parked again: one that cannot stay up would start forever.
    const bool parked = panes_.at(pane).portal_held.has_value();
    // Parking is tried only when reattaching did not work. If either succeeds, the function
    // returns before the journal row and the teardown, so the pane is not recorded as closed.
    if (!by_operator && may_park && !parked &&
        (reattach_portal_seat(*seat, pane, message) || park_portal_seat(*seat, pane, message)))
      return false;
    close_portal_seat_of(pane, message, by_operator);
  } else if (!by_operator && may_park && reattach_agent_pane(pane, message)) {
    return false;
  }
  const auto [squad_id, tab_index] = *where;
  // Has to stay ahead of drop_pane_entry, which erases the entry that the row's name is read from.
  emit_pane_closed(pane, squad_id, by_operator ? "operator" : "viewer_died", message);
  drop_pane_entry(pane, true);
  squad::Squad* s = ws_.squad(squad_id);
  // The id and index were looked up at the top. If they no longer resolve, the tree contradicts
  // itself, and the process stops rather than edit some other tab.
  if (!s || tab_index >= s->tabs.size()) {
    std::fprintf(stderr, "jiv mux: find_pane returned a live squad id\n");
    std::abort();
  }
  // Name, key and tab id are copied because remove_tab may destroy the workspace they live in, and
  // forget_stored_squad and the reanchoring need them afterwards.
  const std::optional<std::string> name = s->name;
  const std::string key = s->key;
  tree::Tab& tab = s->tabs[tab_index];
  const uint64_t tab_id = tab.id;
  const auto area = tab_area(tab_id);
  // False means the tab still has panes. With two panes in a tab, closing one ends here with a new
  // layout; closing the second gets past this and removes the tab.
  if (!tree::close(tab, tree::Rect{0, 0, area.first, area.second}, pane)) {
    push_layout(true);
    return false;
  }
  // Kept means the workspace still has tabs, so its stored record stays. Any other result means
  // the workspace went, and its record goes too. If it was the last one there is no view left to
  // move, so neither reanchoring nor a layout push follows.
  const squad::TabRemoval removal = ws_.remove_tab(squad_id, tab_index);
  if (removal != squad::TabRemoval::Kept) forget_stored_squad(name, key);
  if (removal == squad::TabRemoval::LastSquadRemoved) return true;
  close_pane_reanchor(tab_id, squad_id);
  return false;
}

// Member reconciliation has no stored members to act on until workspace members
// come to the server; the close itself is the operator's.
bool Core::close_by_operator(uint64_t pane) { return close_pane_for(pane, "closed by operator", true); }

// Call after a tab or workspace was removed: it moves each client whose view no longer exists and
// leaves the others alone. A client whose workspace survives goes to that workspace's active tab;
// one whose workspace is gone goes to the fallback's active tab. It pushes no layout itself.
void Core::reanchor_views() {
  const squad::Squad* fallback = nullptr;
  if (ws_.active) fallback = ws_.squad(*ws_.active);
  // Covers both having no active workspace and an active id that no longer resolves: the first
  // workspace stands in.
  if (!fallback && !ws_.squads.empty()) fallback = &ws_.squads.front();
  std::optional<std::pair<uint64_t, uint64_t>> fallback_view;
  if (fallback && !fallback->tabs.empty())
    fallback_view = {{fallback->id, fallback->tabs.at(fallback->active_index()).id}};
  for (auto& c : clients_) {
    const squad::Squad* s = ws_.squad(c.view_squad);
    if (s) {
      bool held = false;
      for (const auto& t : s->tabs) held = held || t.id == c.view_tab;
      // A client is left where it is if its tab still exists, or if its workspace has no tab to
      // offer.
      if (held || s->tabs.empty()) continue;
      c.view_tab = s->tabs.at(s->active_index()).id;
    } else if (fallback_view) {
      c.view_squad = fallback_view->first;
      c.view_tab = fallback_view->second;
    }
  }
}

// Views are moved before the push, so the layout goes out for tabs that exist. The size kept for
// the removed tab is dropped first.
void Core::close_pane_reanchor(uint64_t tab, uint64_t squad_id) {
  (void)squad_id;  // no tab specs are kept per workspace yet
  tab_sizes_.erase(tab);
  reanchor_views();
  push_layout(true);
}

// Takes the pane out of its tab only. Its entry and child stay in place, no journal row is
// written, and no layout is pushed, so clients see the change with the next push from elsewhere.
void Core::detach_pane_keep_pty(uint64_t pane) {
  const auto where = ws_.find_pane(pane);
  if (!where) return;
  squad::Squad* s = ws_.squad(where->first);
  if (!s || where->second >= s->tabs.size()) {
    std::fprintf(stderr, "jiv mux: find_pane live?\n");
    std::abort();
  }
  tree::Tab& tab = s->tabs[where->second];
  const uint64_t tab_id = tab.id;
  const auto area = tab_area(tab_id);
  // Just the LastPane outcome leaves an emptied tab to remove; after the others the tab stays and
  // no view has to move.
  if (tree::detach_leaf(tab, tree::Rect{0, 0, area.first, area.second}, pane).kind !=
      tree::DetachOutcome::Kind::LastPane)
    return;
  (void)ws_.remove_tab(where->first, where->second);
  tab_sizes_.erase(tab_id);
  reanchor_views();
}

// Collects ids rather than closing on the spot, because a close erases from panes_ and would
// invalidate this loop. Entries without a child are skipped.
std::vector<uint64_t> Core::dead_children_ready_to_reap() {
  std::vector<uint64_t> out;
  for (auto& [id, entry] : panes_) {
    if (!entry.child) continue;
    if (auto* l = entry.child->local()) {
      // Both conditions are needed for a local child: one that has exited may still have output
      // waiting to be read, and closing then would lose its last lines.
      if (l->output_ended() && !l->is_child_alive()) out.push_back(id);
    } else if (auto* k = entry.child->keeper()) {
      // The keeper's own report; a bare pid is never probed, it may name another process by now.
      if (k->child_exited()) out.push_back(id);
    }
  }
  return out;
}

// Closes as a dead viewer, so a pane may be reattached or parked instead of closed. It stops at
// the first true, since by then no workspace is left; ids after that one are not visited.
bool Core::reap_dead_children(std::vector<uint64_t> panes) {
  for (uint64_t pane : panes)
    if (close_pane_for(pane, "child exited", false)) return true;
  return false;
}

// Closes as the operator, so the pane is neither reattached nor parked. The result passes on
// whether the last workspace went.
bool Core::remove_pane_row(uint64_t client, uint64_t pane, const std::string& label) {
  if (!panes_.count(pane)) {
    notice(client, label + ": pane " + std::to_string(pane) + " is gone - reopen the sideline");
    return false;
  }
  const bool last = close_pane_for(pane, "removed via sideline", true);
  notice(client, "removed " + label + ": child stopped, pane closed");
  return last;
}

// Only sends SIGTERM; entry and tree are untouched. If the child exits because of it, the pane
// then shows up in dead_children_ready_to_reap like any other finished child.
void Core::stop_pane_child(uint64_t client, uint64_t pane, const std::string& label) {
  auto it = panes_.find(pane);
  const std::string what = label + ": pane " + std::to_string(pane);
  if (it == panes_.end()) {
    notice(client, what + " is gone - reopen the sideline");
    return;
  }
  PaneEntry& entry = it->second;
  // A child is either local or held by a keeper, so a null local() means that keeper() may be
  // dereferenced.
  const bool running = entry.child && (entry.child->local() ? entry.child->local()->is_child_alive()
                                                            : !entry.child->keeper()->child_exited());
  // Only the process that started when the pane recorded it is signalled.
  if (!running || entry.pid <= 0 || !entry.pid_start) {
    notice(client, what + " has no live child");
    return;
  }
  const std::string pid = std::to_string(entry.pid);
  // The recorded start time tells the pane's child from a later process that was given the same
  // pid. The check above also keeps out zero and negative pids, which kill() takes as process
  // groups and which would wrap in this cast.
  switch (process_proof::signal_proven(static_cast<uint32_t>(entry.pid), *entry.pid_start, SIGTERM)) {
    case process_proof::SignalOutcome::sent:
      notice(client, "signalled " + label + " (pid " + pid + "); pane stays open");
      return;
    // A pid now held by a process with another start time means the pane's own child is gone,
    // hence the same words as for no child at all.
    case process_proof::SignalOutcome::not_ours:
      notice(client, what + " has no live child");
      return;
    case process_proof::SignalOutcome::own_lineage:
    case process_proof::SignalOutcome::failed:
      notice(client, "signal to " + label + " (pid " + pid + ") failed");
      return;
  }
}

}  // namespace jiv::mux_server
