// The server's side of the workspace store: the stored form of a live workspace
// (its tabs captured as trees of named slots), the generation-checked writes
// and their accounting, the template specs of named tabs, the throttled
// topology flush, and the one notice of a failing store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/store/member_evidence.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {

std::optional<std::pair<std::vector<squad_store::StoredTabTree>, uint64_t>> Core::stored_tab_trees(
    uint64_t squad_id) const {
  const squad::Squad* s = ws_.squad(squad_id);
  if (!s) return std::nullopt;
  layouts::SlotCapture capture;
  // A pane bound to a worker is captured under the worker's name.
  for (const auto& [worker, panes] : members_.worker_panes)
    for (uint64_t p : panes) capture.member_names.emplace(p, worker);
  // A seat's viewer is stored with its seat and the row it shows, so a later
  // server can hold the seat for that row.
  for (const auto& [seat, portal] : seats_.portals) {
    proto::PortalSlot slot;
    slot.index = seat;
    slot.row = portal.row_key;
    if (const auto* row = portal_reach::seat_row(agent_rows_, portal.row_key)) {
      slot.harness = row->harness;
      slot.session_id = row->harness_session_id;
    }
    capture.portals.emplace(portal.viewer_pane, std::move(slot));
  }
  // Transient views are never kept: captured as plain shells, and a tab of
  // nothing else is left out.
  for (const auto& [id, entry] : panes_)
    if (entry.view_transient) capture.plain.insert(id);
  std::vector<squad_store::StoredTabTree> out;
  uint64_t active = 0;
  for (size_t j = 0; j < s->tabs.size(); ++j) {
    const tree::Tab& tab = s->tabs[j];
    const auto leaves = tree::leaves(tab.root);
    const bool only_transient = !leaves.empty() && std::all_of(leaves.begin(), leaves.end(), [&](uint64_t leaf) {
      return capture.plain.count(leaf) > 0;
    });
    if (only_transient) {
      if (j == s->active_index()) active = std::numeric_limits<uint64_t>::max();
      continue;
    }
    if (j == s->active_index()) active = out.size();
    for (uint64_t leaf : leaves)
      if (auto p = panes_.find(leaf); p != panes_.end() && !p->second.cwd.empty()) capture.cwds[leaf] = p->second.cwd;
    squad_store::StoredTabTree stored;
    stored.tab_name = tab.name;
    const size_t first = capture.slots.size();
    stored.tree = capture.node_to_spec(tab.root);
    stored.slots.assign(capture.slots.begin() + static_cast<std::ptrdiff_t>(first), capture.slots.end());
    if (auto f = capture.slot_of_pane.find(tab.focus); f != capture.slot_of_pane.end()) stored.focus = f->second;
    out.push_back(std::move(stored));
  }
  return std::make_pair(std::move(out), active);
}

std::optional<squad_store::SquadSnapshot> Core::snapshot_squad(uint64_t squad_id) {
  squad::Squad* s = ws_.squad(squad_id);
  if (!s) return std::nullopt;
  if (!s->name && s->key.empty())
    s->key = s->origins.empty() ? squad_store::mint_key() : squad_store::origin_key(s->origins);
  squad_store::SquadSnapshot snap;
  snap.name = s->name.value_or("");
  snap.key = s->name ? std::string() : s->key;
  snap.origins = s->origins;
  if (const auto m = members_.squad_members.find(s->id); m != members_.squad_members.end()) snap.members = m->second;
  auto tabs = stored_tab_trees(squad_id);
  snap.tab_trees = std::move(tabs->first);
  snap.active_tab = tabs->second;
  return snap;
}

void Core::persist_snapshots_if_current(const std::vector<squad_store::SquadSnapshot>& snapshots,
                                        std::string_view reason) {
  if (snapshots.empty()) return;
  // A workspace stored by another server (or an earlier run) is stale to this one
  // and left as that writer stored it; only the rows this server wrote move on.
  auto r = squad_store::set_snapshots_if_generations(generations_, snapshots);
  if (!r) return persist_degraded(r.error().text);
  for (auto& [id, gen] : r->generations) generations_[id] = gen;
  if (r->stale.empty()) return;
  std::string names;
  for (const auto& id : r->stale) names += (names.empty() ? "" : ", ") + id;
  std::fprintf(stderr, "jiv mux: stale %.*s snapshots skipped for %s\n", static_cast<int>(reason.size()), reason.data(),
               names.c_str());
}

bool Core::persist_result(const Result<squad_store::SnapshotBatch, squad_store::StoreError>& outcome) {
  if (!outcome) {
    persist_degraded(outcome.error().text);
    return false;
  }
  for (const auto& [id, gen] : outcome->generations) generations_[id] = gen;
  if (outcome->stale.empty()) return true;
  std::string names;
  for (const auto& id : outcome->stale) names += (names.empty() ? "" : ", ") + id;
  std::fprintf(stderr, "jiv mux: stale partial-write baseline retained for %s\n", names.c_str());
  return false;
}

void Core::persist_template_specs(uint64_t squad_id) {
  const squad::Squad* s = ws_.squad(squad_id);
  // Specs are kept under a workspace's name; an unnamed one has none of its own.
  if (!s || !s->name || s->name->empty()) return;
  std::vector<squad_store::StoredTabSpec> specs;
  for (const tree::Tab& tab : s->tabs) {
    if (!tab.name || tab.name->empty()) continue;
    if (auto it = template_specs_.find(tab.id); it != template_specs_.end())
      specs.push_back(squad_store::StoredTabSpec{*tab.name, it->second});
  }
  (void)persist_result(squad_store::set_tab_specs_with_generations(&generations_, *s->name, specs));
}

Core::MemberReload Core::reload_members_from_store() {
  const squad_store::Loaded stored = squad_store::load();
  auto identity_of = [](const std::string& name, const std::string& key) { return squad_store::identity(name, key); };
  // A stored record that says what this server holds may be written over again.
  for (const auto& s : ws_.squads) {
    const auto id = identity_of(s.name.value_or(""), s.name ? std::string() : s.key);
    auto tabs = stored_tab_trees(s.id);
    if (!id || !tabs) continue;
    for (const auto& row : stored.squads) {
      if (identity_of(row.name, row.key) != id) continue;
      if (row.origins != s.origins || row.tab_trees != tabs->first || row.active_tab != tabs->second) continue;
      if (auto g = stored.generations.find(*id); g != stored.generations.end()) generations_[*id] = g->second;
    }
  }
  MemberReload counts;
  for (auto& [squad_id, members] : members_.squad_members) {
    const squad::Squad* s = ws_.squad(squad_id);
    if (!s) continue;
    const auto id = identity_of(s->name.value_or(""), s->name ? std::string() : s->key);
    std::vector<squad_store::StoredMember> fresh;
    for (const auto& row : stored.squads)
      if (id && identity_of(row.name, row.key) == id) fresh = row.members;
    ++counts.squads;
    counts.members += fresh.size();
    if (fresh.empty()) ++counts.emptied;
    members = std::move(fresh);
  }
  return counts;
}

void Core::sweep_dead_sideline(uint64_t client) {
  std::vector<uint64_t> refused;
  auto evidence = member_evidence();
  for (const auto& [id, entry] : panes_)
    if (entry.refused_worker) {
      refused.push_back(id);
      evidence.dead_ids.insert(*entry.refused_worker);
    }
  for (const auto& [name, reason] : spawn_journal(true).identity_removals) evidence.dead_workers.insert(name);
  squad_store::PruneContext context;
  context.include_named = true;
  for (const auto& [id, entry] : panes_)
    if (!entry.cwd.empty()) context.live_paths.push_back(entry.cwd);
  context.origin_exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
  };
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (secs >= 0) context.now = secs;
  auto pruned = squad_store::prune_with_evidence_with_generations(&generations_, context, evidence);
  if (!pruned) {
    notice(client, "sweep failed: " + pruned.error().text);
    return;
  }
  if (!persist_result(Result<squad_store::SnapshotBatch, squad_store::StoreError>(pruned->batch))) {
    notice(client, "sweep skipped: workspace store changed");
    return;
  }
  (void)reload_members_from_store();
  uint64_t closed = 0;
  for (uint64_t pane : refused) {
    // The last pane stays: the session never empties itself.
    if (panes_.size() < 2) break;
    if (!panes_.count(pane)) continue;
    (void)close_pane_for(pane, "pane closed", true);
    closed += panes_.count(pane) == 0;
  }
  const auto& o = pruned->outcome;
  notice(client, fmt::format("swept {} dead member(s) and {} refused pane(s); kept {} live, {} unknown",
                             o.members_reaped, closed, o.members_kept_live, o.members_kept_unknown));
  reap_action(client);
  push_layout(true);
}

void Core::handle_squad_reload(ReplySender& reply) {
  const MemberReload counts = reload_members_from_store();
  push_layout(true);
  reply.send(server_msg(proto::ServerVariant::SquadReloaded, {counts.squads, counts.members, counts.emptied}));
}

void Core::flush_topology() {
  if (!topology_dirty_) return;
  topology_dirty_ = false;
  last_flush_ = std::chrono::steady_clock::now();
  // One write per workspace, so that one stale or failing record holds back no other.
  std::vector<uint64_t> ids;
  for (const auto& s : ws_.squads) ids.push_back(s.id);
  for (uint64_t id : ids)
    if (auto snap = snapshot_squad(id)) persist_snapshots_if_current({std::move(*snap)}, "topology");
}

void Core::persist_degraded(const std::string& error) {
  // The live workspaces stay as they are and the next write tries again; the
  // operator hears of it once, the log at every failed write.
  std::fprintf(stderr, "jiv mux: squad persistence degraded: %s\n", error.c_str());
  if (persist_degraded_noticed_) return;
  persist_degraded_noticed_ = true;
  notice_all("workspace persistence degraded: " + error);
}

}  // namespace jiv::mux_server
