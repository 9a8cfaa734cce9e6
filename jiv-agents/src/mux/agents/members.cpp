/*
 * Keeps the workspaces' member lists and the pane indexes in step, and finds the pane behind a
 * member or a registry row. Recording a worker first binds its pane in the indexes and then
 * updates or appends its member, while forgetting one undoes both. The lookups read the same
 * `MemberState` and answer none where an index leaves several candidates. Two guards compare a
 * workspace's identity with those of the other live workspaces before a member write or the
 * clearing of a name.
 */
#include "mux/agents/members.h"

#include <algorithm>

#include "base/time_text/time_text.h"
#include "mux/agents/resume_forms.h"

namespace jiv::mux_agents::members {

namespace {

using agents_view::RegistryAgent;

std::optional<std::string> nonempty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Whether `other` holds the stored identity (name, key).
bool holds_identity(const LiveSquad& other, const std::string& name, const std::string& key) {
  // A name outranks the key: a named workspace matches by name alone, so one named "a" with key
  // "k" does not hold the identity ("", "k"). Unnamed ones match by key, or by the key derived
  // from their origins when they have none.
  if (other.name && !other.name->empty()) return *other.name == name;
  if (!name.empty()) return false;
  if (!other.key.empty()) return other.key == key;
  if (!other.origins.empty()) return squad_store::origin_key(other.origins) == key;
  return false;
}

}  // namespace

void bind_worker_pane(MemberState& state, const detached::DetachedPane& d, uint64_t pane) {
  // A worker may gather several panes, each listed once, but a session maps to one pane and the
  // last binding wins. Binding "w" with one session to 5 and then 6 leaves panes {5, 6} and the
  // session at 6.
  auto& panes = state.worker_panes[d.worker];
  if (std::find(panes.begin(), panes.end(), pane) == panes.end()) panes.push_back(pane);
  if (d.harness && d.harness_session_id) state.session_panes[{*d.harness, *d.harness_session_id}] = pane;
}

// Finds the worker's identity in the rows, binds the pane, then picks the member to update: first
// one with exactly that identity, else the worker's only member if nothing contradicts it, else a
// new one.
void record_worker_member(MemberState& state, const WorkerRecord& r, const std::vector<RegistryAgent>& rows) {
  std::vector<const RegistryAgent*> named;
  for (const auto& row : rows)
    if (row.name == r.worker) named.push_back(&row);
  std::optional<resume_argv::HeldWorker> facts;
  // A resumed session must be matched by exactly one row of the name; without one, the name itself
  // must be unique. Otherwise no facts are taken from the rows.
  if (r.session) {
    std::vector<const RegistryAgent*> same;
    for (const auto* row : named)
      if (resume_argv::row_session(*row) == r.session) same.push_back(row);
    if (same.size() == 1) facts = resume_argv::worker_facts(*same[0]);
  } else if (named.size() == 1) {
    facts = resume_argv::worker_facts(*named[0]);
  }
  const std::optional<std::string> harness = facts ? std::optional<std::string>(facts->provider) : std::nullopt;
  // The resumed session is kept even when no row confirms it. The harness is then unknown, so the
  // bind below indexes the worker name but not the session.
  const std::optional<std::string> session =
      r.session ? r.session : facts ? std::optional<std::string>(facts->harness_session_id) : std::nullopt;
  detached::DetachedPane bound;
  bound.worker = r.worker;
  bound.cwd = r.cwd;
  bound.harness = harness;
  bound.harness_session_id = session;
  bound.tab_name = r.tab_name;
  bound.squad_id = r.squad;
  bind_worker_pane(state, bound, r.pane);

  auto& list = state.squad_members[r.squad];
  StoredMember* chosen = nullptr;
  if (facts) {
    for (auto& m : list)
      if (m.worker == r.worker && m.harness == facts->provider && m.harness_session_id == facts->harness_session_id) {
        chosen = &m;
        break;
      }
  }
  // Two rows of one name leave the worker's identity open: a new member keeps them apart.
  if (!chosen && named.size() < 2) {
    // These pointers go into `list` and hold only while it does not grow; the append comes after
    // their last use.
    std::vector<StoredMember*> same_worker;
    for (auto& m : list)
      if (m.worker == r.worker) same_worker.push_back(&m);
    if (same_worker.size() == 1) {
      StoredMember* m = same_worker[0];
      // A member that already has a harness or session is not overwritten by facts that differ:
      // with (codex, s1) stored and (codex, s2) in the rows, a second member is added.
      const bool identity_open = !facts || (!m->harness && !m->harness_session_id);
      // Covers a resume without facts: session s2 may fill a member that has no session, but may
      // not take over one that has s1.
      const bool session_fits = !r.session || !m->harness_session_id || m->harness_session_id == r.session;
      if (identity_open && session_fits) chosen = m;
    }
  }
  if (chosen) {
    if (chosen->tombstone) {
      // A worker recorded again revives its member where the pane now is.
      chosen->tombstone = false;
      chosen->detached = false;
      chosen->tab_name = r.tab_name;
      chosen->cwd = nonempty(r.cwd);
    } else {
      // A live member keeps its stored tab name and directory; only a revived one takes them from
      // the record.
      chosen->detached = false;
    }
    // Only known values are written, so a record without facts does not erase an identity learned
    // earlier.
    if (harness) chosen->harness = harness;
    if (session) chosen->harness_session_id = session;
    // The member names the pane that now hosts its worker.
    chosen->pane_id = r.pane;
    return;
  }
  StoredMember m;
  m.tab_name = r.tab_name;
  m.cwd = nonempty(r.cwd);
  m.worker = r.worker;
  m.harness = harness;
  m.harness_session_id = session;
  m.pane_id = r.pane;
  list.push_back(std::move(m));
}

// The result tells the caller whether there is something to write: true for a new or revived
// member, false for one already live.
bool persist_attached_member(MemberState& state, uint64_t squad, const std::string& attach_id) {
  auto& list = state.squad_members[squad];
  for (auto& m : list) {
    if (m.attach_id != attach_id) continue;
    if (!m.tombstone) return false;
    m.tombstone = false;
    return true;
  }
  StoredMember m;
  m.attach_id = attach_id;
  list.push_back(std::move(m));
  return true;
}

void persist_detached_member(MemberState& state, const detached::DetachedPane& d, bool detached) {
  auto& list = state.squad_members[d.squad_id];
  for (auto& m : list) {
    if (!d.matches_member(m)) continue;
    m.detached = detached;
    // Detaching revives a tombstoned member, while clearing the detached mark leaves the tombstone
    // as it is.
    if (detached) m.tombstone = false;
    return;
  }
  // Without a matching member there is no detached mark to clear, so nothing is added.
  if (!detached) return;
  StoredMember m;
  m.tab_name = d.tab_name;
  m.cwd = nonempty(d.cwd);
  m.worker = d.worker;
  m.harness = d.harness;
  m.harness_session_id = d.harness_session_id;
  m.detached = true;
  list.push_back(std::move(m));
}

void forget_member(MemberState& state, const detached::DetachedPane& d, uint64_t pane) {
  // Uses `find` so that an unknown workspace does not gain an empty list. Unlike the update above,
  // this removes every match, not just the first.
  if (auto list = state.squad_members.find(d.squad_id); list != state.squad_members.end())
    std::erase_if(list->second, [&](const StoredMember& m) { return d.matches_member(m); });
  // The pane leaves all worker names, not only the record's. If "w" had {5, 6}, forgetting 5 makes
  // the name unambiguous again; names left without a pane are dropped next.
  for (auto& [worker, panes] : state.worker_panes) std::erase(panes, pane);
  std::erase_if(state.worker_panes, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(state.attach_panes, [&](const auto& kv) { return kv.second == pane; });
  std::erase_if(state.session_panes, [&](const auto& kv) { return kv.second == pane; });
}

bool worker_identity_published(const MemberState& state, const std::vector<RegistryAgent>& rows) {
  for (const auto& [squad, list] : state.squad_members)
    for (const auto& m : list) {
      // Attached members have no worker, and a member with both harness and session has nothing
      // left to learn.
      if (!m.worker || (m.harness && m.harness_session_id)) continue;
      // Only the first row of the name is asked, even if a later one could give the identity.
      const auto first = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == *m.worker; });
      if (first != rows.end() && resume_argv::worker_facts(*first)) return true;
    }
  return false;
}

bool shared_identity_write_skipped(MemberState& state, const std::vector<LiveSquad>& squads, uint64_t squad,
                                   const std::string& name, const std::string& key,
                                   const std::function<void(const std::string&)>& warn) {
  // With neither name nor key there is no identity to share.
  if (name.empty() && key.empty()) return false;
  const bool shared = std::any_of(squads.begin(), squads.end(),
                                  [&](const LiveSquad& s) { return s.id != squad && holds_identity(s, name, key); });
  if (!shared) return false;
  const std::string shown = name.empty() ? key : name;
  // One warning per display name: the guard fires on every write while the clash lasts.
  if (state.identity_warned.insert(shown).second && warn)
    warn("workspace " + shown + ": two live workspaces share one stored identity; member write skipped");
  return true;
}

bool clear_name_refused(const std::vector<LiveSquad>& squads, uint64_t squad, const std::vector<std::string>& origins) {
  // Without origins no key could stand in for the name, so clearing it is refused outright.
  if (origins.empty()) return true;
  const std::string key = squad_store::origin_key(origins);
  if (key.empty()) return false;
  return std::any_of(squads.begin(), squads.end(),
                     [&](const LiveSquad& s) { return s.id != squad && holds_identity(s, "", key); });
}

// Tries the most direct evidence first: the member's own pane if it is still in the table, then
// the attach index for an attached member, then running detached panes, and last the session or
// name indexes.
std::optional<uint64_t> member_pane(const MemberState& state, const StoredMember& m, const PaneTables& t) {
  if (m.pane_id && t.has_pane && t.has_pane(*m.pane_id)) return m.pane_id;
  if (!m.worker) {
    const auto it = state.attach_panes.find(m.attach_id);
    if (it == state.attach_panes.end()) return std::nullopt;
    return it->second;
  }
  // A single answer or none: an ambiguous index never picks one.
  auto single = [](const std::vector<uint64_t>& panes) -> std::optional<uint64_t> {
    if (panes.size() != 1) return std::nullopt;
    return panes[0];
  };
  if (t.detached) {
    std::vector<uint64_t> live;
    for (const auto& [pane, d] : *t.detached)
      if (d.matches_member(m) && t.detached_runs && t.detached_runs(pane)) live.push_back(pane);
    // Several running matches do not end the search; the indexes below may still give a single
    // pane.
    if (live.size() == 1) return live[0];
  }
  std::vector<uint64_t> held;
  // With half an identity only the name can be used: a single bound pane first, then a single held
  // pane of that name.
  if (!m.harness || !m.harness_session_id) {
    if (const auto it = state.worker_panes.find(*m.worker); it != state.worker_panes.end())
      if (auto one = single(it->second)) return one;
    if (t.held_worker_panes)
      for (const auto& [pane, w] : *t.held_worker_panes)
        if (w.name == *m.worker) held.push_back(pane);
    return single(held);
  }
  // With a full identity the name is not tried, since a pane of the same name may run another
  // session.
  if (const auto it = state.session_panes.find({*m.harness, *m.harness_session_id}); it != state.session_panes.end())
    return it->second;
  if (t.held_worker_panes)
    for (const auto& [pane, w] : *t.held_worker_panes)
      if (w.provider == *m.harness && w.harness_session_id == *m.harness_session_id) held.push_back(pane);
  return single(held);
}

std::optional<uint64_t> worker_pane_for_agent(const MemberState& state, const RegistryAgent& row) {
  const auto session = resume_argv::row_session(row);
  // A row with harness and session is answered by that pair or not at all; falling back to the
  // name could return the pane of a different session.
  if (row.harness && session) {
    const auto it = state.session_panes.find({*row.harness, *session});
    if (it == state.session_panes.end()) return std::nullopt;
    return it->second;
  }
  const auto it = state.worker_panes.find(row.name);
  if (it == state.worker_panes.end() || it->second.size() != 1) return std::nullopt;
  return it->second[0];
}

// None means the registry could not be read or parsed, which callers must keep apart from an empty
// set, a registry that knows no names.
std::optional<std::set<std::string>> known_worker_names() {
  const auto text = agents_view::registry_text();
  if (!text) return std::nullopt;
  const auto rows = agents_view::derive_rows_counted(*text, time_text::now_epoch_secs());
  if (!rows) return std::nullopt;
  std::set<std::string> names;
  for (const auto& r : rows->rows) names.insert(r.name);
  return names;
}

}  // namespace jiv::mux_agents::members
