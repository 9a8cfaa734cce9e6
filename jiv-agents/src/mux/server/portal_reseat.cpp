// Moving panes between the portal world and the rest without a new viewer: a
// live worker pane reseated into a portal seat keeps its terminal and process
// and stops being a workspace member; a keeper-hosted pane handed off leaves the
// server with its child still running, its keeper's socket moved where the
// caller asked. Every refusal leaves the layout as it was.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "mux/admission/census.h"
#include "mux/agents/lookups.h"
#include "mux/agents/restore_gate.h"
#include "mux/agents/members.h"
#include "mux/rows/selections.h"
#include "mux/server/core.h"
#include "mux/server/tabs.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

namespace {

namespace fs = std::filesystem;
namespace lk = mux_agents::lookups;

proto::ServerMsg notice_msg(std::string text) { return server_msg(proto::ServerVariant::Notice, {std::move(text)}); }

std::string pane_text(uint64_t pane) { return std::to_string(pane); }

}  // namespace

// Each check answers through reply and returns, so nothing changes until the pane is live,
// unseated and matched by exactly one worker row. A pane with siblings is moved within this call.
// A tab's only pane is moved later, in the spawn callback, which is why reply is shared rather
// than borrowed.
void Core::reseat_pane_into_portal(uint64_t pane, std::optional<uint8_t> asked, std::shared_ptr<ReplySender> reply) {
  const auto at = ws_.find_pane(pane);
  const auto entry = panes_.find(pane);
  if (!at || entry == panes_.end()) return reply->send(control_err(8, "no such pane: " + pane_text(pane)));
  if (!entry->second.child || !entry->second.child->is_child_alive())
    return reply->send(control_err(1, "pane " + pane_text(pane) + " is no longer live"));
  if (const auto seated = portal_of(pane))
    return reply->send(
        notice_msg("already seated: portal " + std::to_string(*seated) + " (pane " + pane_text(pane) + ")"));
  const auto hosted = agents_view::selections::pane_bound(
      agent_rows_, session_, pane, [this](const mux_agents::RegistryAgent& a) { return worker_pane_for_agent(a); });
  if (hosted.empty()) return reply->send(control_err(4, "pane " + pane_text(pane) + " has no unique live worker row"));
  if (hosted.size() > 1)
    return reply->send(control_err(4, "pane " + pane_text(pane) + " has no unique live worker row (matches: " +
                                          std::to_string(hosted.size()) + ")"));
  // Copied rather than referenced, because the spawn callback captures the row and runs after this
  // call, when agent_rows_ may hold other rows.
  const mux_agents::RegistryAgent row = *hosted.front();
  // Only an unasked reseat needs a free seat: an asked one may be occupied, and finish_reseat then
  // puts the pane where that seat's viewer stood.
  if (!asked && !portal_reach::next_free_portal(seats_))
    return reply->send(control_err(4, "all 256 portal indices are live; close one first"));

  squad::Squad* s = ws_.squad(at->first);
  const lk::PanePlace place{s->id, s->name, s->key, s->origins, s->tabs[at->second].name};
  // Taken while the pane still stands in its tab, since place is built from that tab.
  // finish_reseat uses it to forget the membership once the pane has left.
  const auto member = lk::worker_member_context(lookup_tables(), pane, place, entry->second.name);
  tree::Tab& tab = s->tabs[at->second];
  // With a sibling remaining, the tab survives the detach and needs no replacement shell.
  if (tree::leaves(tab.root).size() > 1) {
    const auto area = tab_area(tab.id);
    const auto out = tree::detach_leaf(tab, tree::Rect{0, 0, area.first, area.second}, pane);
    if (out.kind == tree::DetachOutcome::Kind::Refused)
      return reply->send(control_err(4, "reseat failed: " + out.error.message()));
    return finish_reseat(pane, asked, row, member, at->first, *reply);
  }
  // The pane is its tab's only one: the tab lives on with a plain shell, which
  // starts off the Core; the pane moves once it runs.
  SpawnOrder order;
  order.shell = true;
  // A size of zero would give the shell no usable screen, so rows fall back to 24 and columns to
  // 80, each on its own.
  order.rows = entry->second.rows ? entry->second.rows : 24;
  order.cols = entry->second.cols ? entry->second.cols : 80;
  // The first directory known wins: the pane's own, then the row's, then the workspace's first
  // origin. With none of them the order carries an empty string.
  order.cwd = !entry->second.cwd.empty() ? entry->second.cwd
              : !row.cwd.empty()         ? row.cwd
              : !s->origins.empty()      ? s->origins.front()
                                         : std::string();
  // The layout can change while the shell starts, so the callback checks the seats and the pane
  // again. By then the shell has a pane entry but no tab, so each refusal after a successful spawn
  // must drop that entry or it would be left behind.
  spawn_then(std::move(order), std::nullopt,
             [pane, asked, row, member, reply](Core& core, Result<uint64_t, std::string> shell) {
               if (!shell) {
                 reply->send(control_err(3, "reseat failed: " + shell.error()));
                 return false;
               }
               if (!asked && !portal_reach::next_free_portal(core.seats_)) {
                 core.drop_pane_entry(*shell, true);
                 reply->send(control_err(4, "all 256 portal indices are live; close one first"));
                 return false;
               }
               // Looked up afresh instead of captured, because tabs opened or closed in the
               // meantime shift the tab index.
               const auto where = core.ws_.find_pane(pane);
               if (!where || !core.panes_.count(pane)) {
                 core.drop_pane_entry(*shell, true);
                 reply->send(control_err(8, "no such pane: " + pane_text(pane)));
                 return false;
               }
               tree::Tab& t = core.ws_.squad(where->first)->tabs[where->second];
               // Swapping the leaf puts the shell exactly where the pane stood, so the tab is at
               // no moment empty.
               if (!tree::replace_leaf_node(t.root, pane, *shell)) {
                 core.drop_pane_entry(*shell, true);
                 reply->send(control_err(4, "reseat failed: the pane left its tab"));
                 return false;
               }
               // The focus must name a leaf of this tab, and the old one has just left it.
               if (t.focus == pane) t.focus = *shell;
               core.finish_reseat(pane, asked, row, member, where->first, *reply);
               return false;
             });
}

// Expects the pane to be out of its old tab already, since it only places the pane and never
// detaches it. An asked seat with a viewer standing in a tab gets the pane in that viewer's place;
// otherwise the pane gets a new tab.
void Core::finish_reseat(uint64_t pane, std::optional<uint8_t> asked, const mux_agents::RegistryAgent& row,
                         const std::optional<mux_agents::detached::DetachedPane>& member, uint64_t home_squad,
                         ReplySender& reply) {
  // A row with an attach id is keyed by that id and one without by its name, as the tests show
  // with 0a1b2c3d and scout.
  const std::string key = portal_reach::portal_key(row);
  // Both callers saw a free seat on this same turn of the Core.
  const uint8_t seat = asked ? *asked : portal_reach::next_free_portal(seats_).value_or(0);
  // Leaving the workspace world: the row is no member any more, and a restore never rebuilds it.
  if (member) mux_agents::members::forget_member(members_, *member, pane);
  if (row.attach_id) viewer_panes_[*row.attach_id] = pane;
  // Both ways of placing the pane end here. The topology is flushed and the layout pushed before
  // the answer, so the caller hears of success only after the move is recorded.
  const auto landed = [&] {
    mark_topology_dirty();
    flush_topology();
    push_layout(true);
    reply.send(notice_msg("reseat -> " + row.name + " (portal " + std::to_string(seat) + ", pane " + pane_text(pane) +
                          ")"));
  };
  // Into an explicit seat whose viewer stands in a tab: the pane takes that viewer's place.
  if (const auto old = seats_.portals.find(seat); asked && old != seats_.portals.end()) {
    // Copied out because the seat's entry is rewritten below, while old still points at it.
    const uint64_t viewer = old->second.viewer_pane;
    // A seat can name a viewer that has no pane or no tab any more. Then there is no place to take
    // over, and the code goes on to open a new tab.
    if (const auto vat = panes_.count(viewer) ? ws_.find_pane(viewer) : std::nullopt) {
      tree::Tab& vt = ws_.squad(vat->first)->tabs[vat->second];
      if (tree::replace_leaf_node(vt.root, viewer, pane)) {
        if (vt.focus == viewer) vt.focus = pane;
        const uint64_t tab = vt.id;
        // Dropped only after the swap, when the viewer is no longer a leaf of this tab.
        drop_pane_entry(viewer, true);
        // Written again because dropping the old viewer comes in between; the attach id must end
        // up naming the moved pane.
        if (row.attach_id) viewer_panes_[*row.attach_id] = pane;
        (void)journal_portal_take(seat, "retune");
        journal_portal_open(seat, portal_reach::Portal{key, pane, tab});
        return landed();
      }
    }
  }
  // A tab of its own, in the row's workspace, neither made active nor shown to anyone.
  squad::Squad* target = nullptr;
  // The workspace found for the row comes first, then the one the pane came from, then the first
  // in the list.
  if (const auto owner = workspace_at(row)) target = ws_.squad(*owner);
  if (!target) target = ws_.squad(home_squad);
  if (!target) target = &ws_.squads.front();
  append_tab(*target, pane);
  target->tabs.back().name = clean_tab_name(row.name);
  const uint64_t tab = target->tabs.back().id;
  journal_portal_open(seat, portal_reach::Portal{key, pane, tab});
  landed();
}

// Returns true only when the hand-off left the server without panes; each refusal returns false.
// The socket is renamed before the layout is touched, because a rename can be undone if the pane
// then cannot leave its tab.
bool Core::hand_off_pane(uint64_t pane, const std::string& target, ReplySender& reply) {
  const auto entry = panes_.find(pane);
  if (entry == panes_.end()) {
    reply.send(control_err(8, "no such pane: " + pane_text(pane)));
    return false;
  }
  mux_pty::PtyShell* child = entry->second.child.get();
  mux_pty::KeeperPty* keeper = child ? child->keeper() : nullptr;
  bool live = false;
  if (keeper) {
    // A recorded pid that no longer answers is a keeper whose child is gone.
    const auto pid = keeper->child_pid();
    // Signal 0 delivers nothing and only tests whether the process can be signalled. With no
    // recorded pid, the keeper's own exit flag decides alone.
    live = !keeper->child_exited() && (!pid || ::kill(*pid, 0) == 0);
  } else if (child) {
    live = child->is_child_alive();
  }
  if (!live) {
    reply.send(control_err(1, "pane " + pane_text(pane) + " is no longer live; there is nothing to hand off"));
    return false;
  }
  if (!keeper) {
    reply.send(control_err(4, "pane " + pane_text(pane) +
                                  " is hosted inline, not by a keeper, so its process cannot outlive this server; "
                                  "stop and resume the session to relaunch it keeper-hosted, then convert"));
    return false;
  }
  const fs::path to(target);
  std::error_code ec;
  // A target that is a bare file name has an empty parent path, so there is no directory to
  // create.
  if (const fs::path dir = to.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
      const std::string why = ec ? ec.message() : "not a directory";
      reply.send(control_err(4, "hand-off target dir " + dir.string() + " is unusable: " + why));
      return false;
    }
  }
  const fs::path from = keeper->socket();
  // Only the socket's name in the file system moves, and a rename cannot cross file systems, so a
  // target on another one ends in the refusal below.
  fs::rename(from, to, ec);
  if (ec) {
    reply.send(control_err(4, "hand-off refused: " + from.string() + " could not be renamed to " + to.string() + ": " +
                                  ec.message()));
    return false;
  }
  if (const auto at = ws_.find_pane(pane)) {
    tree::Tab& tab = ws_.squad(at->first)->tabs[at->second];
    const auto area = tab_area(tab.id);
    const auto out = tree::detach_leaf(tab, tree::Rect{0, 0, area.first, area.second}, pane);
    if (out.kind == tree::DetachOutcome::Kind::Refused) {
      // Puts the socket back under its old name, so a refused hand-off leaves the keeper where it
      // was found.
      fs::rename(to, from, ec);
      reply.send(control_err(4, "hand-off refused: pane " + pane_text(pane) +
                                    " could not leave the layout: " + out.error.message()));
      return false;
    }
    if (out.kind == tree::DetachOutcome::Kind::LastPane) {
      // Read before remove_tab, after which the tab reference is no longer valid.
      const uint64_t tab_id = tab.id;
      (void)ws_.remove_tab(at->first, at->second);
      tab_sizes_.erase(tab_id);
    }
  }
  if (const auto d = detached_.find(pane); d != detached_.end())
    mux_agents::members::forget_member(members_, d->second, pane);
  // The flag is false here, unlike the other drops in these functions, because the child has to
  // keep running.
  drop_pane_entry(pane, false);
  reanchor_views();
  mark_topology_dirty();
  flush_topology();
  push_layout(true);
  reply.send(notice_msg("handed off: pane " + pane_text(pane) + " keeper socket -> " + target + " (child still running)"));
  return panes_.empty();
}

namespace {

// "portal" and one or more ASCII digits: the shell an older server stood in a seat's place.
bool portal_standin_token(std::string_view token) {
  constexpr std::string_view kWord = "portal";
  // The length test demands at least one character after the word; without it "portal" alone would
  // pass, since all_of holds for an empty range. So portal12 matches, while portal and portal1a do
  // not.
  if (token.size() <= kWord.size() || token.substr(0, kWord.size()) != kWord) return false;
  return std::all_of(token.begin() + kWord.size(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void Core::prune_portal_standins() {
  std::set<uint64_t> seated;
  for (const auto& [seat, portal] : seats_.portals) seated.insert(portal.viewer_pane);
  // The ids are collected first because closing a pane changes panes_, which must not happen while
  // it is being walked.
  std::vector<uint64_t> candidates;
  for (const auto& [id, entry] : panes_)
    if (!seated.count(id)) candidates.push_back(id);
  // The outer optional says whether the registry was read yet, the inner one whether that read
  // gave any rows. It is read at most once, and only if some pane gets that far.
  std::optional<std::optional<std::vector<mux_agents::RegistryAgent>>> rows;
  uint64_t pruned = 0;
  for (const uint64_t pane : candidates) {
    const auto it = panes_.find(pane);
    if (it == panes_.end() || !it->second.child) continue;
    std::optional<int32_t> pid;
    if (auto* local = it->second.child->local()) {
      if (const auto p = local->child_pid()) pid = *p;
    } else if (auto* keeper = it->second.child->keeper()) {
      pid = keeper->child_pid();
    }
    // Something runs in a pane whose process has a child, and one not known cannot be judged.
    if (!pid || *pid <= 0 || process_admission::pid_has_child(static_cast<uint32_t>(*pid)).value_or(true)) continue;
    // The last pane of the session is never closed.
    if (panes_.size() < 2) break;
    if (held_workers_.count(pane)) continue;
    if (!rows) rows = mux_agents::restore_gate::restore_registry_rows();
    const PaneEntry& e = it->second;
    std::optional<std::string> reason;
    if (e.agent_self && portal_standin_token(*e.agent_self)) {
      reason = "portalN stand-in shell";
    } else if (e.portal_held) {
      reason = "held screen with no portal entry";
    } else if (e.view_transient) {
      reason = "leftover transient view";
    } else if (e.agent_self && *rows) {
      // The name must occur and each row bearing it must lack a binding. One bound row among
      // several of the same name is enough to keep the pane.
      bool named = false, all_paneless = true;
      for (const auto& r : **rows)
        if (r.name == *e.agent_self) {
          named = true;
          all_paneless = all_paneless && !r.mux;
        }
      if (named && all_paneless) reason = "shell stand-in for a paneless row";
    }
    if (!reason) continue;
    // Sent before the close, because e refers to the pane's entry, which closing may remove.
    notice_all("restore: pruned " + *reason + " (pane " + pane_text(pane) + ", " + e.agent_self.value_or("pane") +
               "); it is no portal and nothing is lost");
    ++pruned;
    (void)close_by_operator(pane);
  }
  if (pruned > 0) notice_all("restore: pruned " + std::to_string(pruned) + " stand-in pane(s) an older server left");
}

}  // namespace jiv::mux_server
