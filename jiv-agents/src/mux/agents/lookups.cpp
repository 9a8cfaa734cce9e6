/*
 * Works out what a mux pane holds by joining registry rows, stored squad members, session bindings
 * and the spawn journal. Most lookups start from row_points_at, which ties a row to a pane of one
 * session, and fall back to weaker sources when no row settles the matter. member_evidence turns
 * rows and journal into the verdicts that orphaned_worker_for_pane takes as input, so it has to be
 * built first. Nothing here changes the tables; an unclear answer comes back empty or false.
 */
#include "mux/agents/lookups.h"

#include <algorithm>

#include "mux/agents/pane_identity.h"

namespace jiv::mux_agents::lookups {

namespace {

using agents_view::Liveness;
using agents_view::RegistryAgent;

// An unmeasured row is not alive here, so it does not protect a pane from being judged orphaned.
bool alive(const RegistryAgent& row) { return row.liveness == Liveness::Alive; }

// Exited covers a row that is dead for good: the registry marks both the same way.
bool terminal(const RegistryAgent& row) { return row.exited; }

// Prefers the jiv_id and falls back to the harness session; a row with neither adds no identity.
std::optional<std::string> row_id(const RegistryAgent& row) { return row.jiv_id ? row.jiv_id : row.harness_session_id; }

squad_store::EvidenceRow evidence_row(const RegistryAgent& row) {
  using L = squad_store::EvidenceRow::Liveness;
  squad_store::EvidenceRow e;
  e.name = row.name;
  // Whatever is neither Alive nor Dead becomes Unmeasured, so a missing measurement is not passed
  // on as a death.
  e.liveness = row.liveness == Liveness::Alive ? L::Alive : row.liveness == Liveness::Dead ? L::Dead : L::Unmeasured;
  e.harness = row.harness;
  e.harness_session_id = row.harness_session_id;
  e.claude_session_uuid = row.claude_session_uuid;
  e.jiv_id = row.jiv_id;
  e.attach_id = row.attach_id;
  return e;
}

}  // namespace

// The session must match as well as the pane id, since the number alone does not say which
// session's pane is meant. A row without a mux location matches nothing.
bool row_points_at(const RegistryAgent& row, std::string_view session, uint64_t pane) {
  return row.mux && row.mux->session == session && row.mux->pane_id == pane;
}

std::optional<MemberContext> member_ctx(const members::MemberState& state, uint64_t pane,
                                        const std::optional<PanePlace>& place) {
  // attach_panes is keyed by attach id, so finding a pane means searching the values; the key
  // found becomes the last field of the context.
  const auto attach = std::find_if(state.attach_panes.begin(), state.attach_panes.end(),
                                   [&](const auto& entry) { return entry.second == pane; });
  if (attach == state.attach_panes.end() || !place) return std::nullopt;
  if (!state.squad_members.count(place->squad_id)) return std::nullopt;
  return MemberContext{place->squad_id, place->squad_name.value_or(""), place->squad_key, place->origins,
                       attach->first};
}

std::optional<detached::DetachedPane> worker_member_context(const Tables& t, uint64_t pane,
                                                            const std::optional<PanePlace>& place,
                                                            const std::optional<std::string>& worker) {
  if (!place || !worker) return std::nullopt;
  const std::string name = place->squad_name.value_or("");
  if (const auto list = t.members->squad_members.find(place->squad_id); list != t.members->squad_members.end()) {
    // Only the worker's first member counts: a later one for the same worker is a stale copy.
    const auto first = std::find_if(list->second.begin(), list->second.end(),
                                    [&](const members::StoredMember& m) { return m.worker == worker; });
    // When the first member sits in another pane, the search goes on to the registry rows instead
    // of trying the worker's later members.
    if (first != list->second.end() && members::member_pane(*t.members, *first, t.panes) == pane)
      return detached::DetachedPane::from_member(*first, place->squad_id, name, place->squad_key, place->origins);
  }
  if (!t.rows) return std::nullopt;
  for (const auto& row : *t.rows)
    if (row.name == *worker && row_points_at(row, t.session, pane))
      return detached::DetachedPane::from_agent(row, place->squad_id, name, place->squad_key, place->origins,
                                                place->tab_name);
  return std::nullopt;
}

std::optional<std::string> jiv_id_for_pane(const Tables& t, uint64_t pane, const std::vector<RegistryAgent>& rows) {
  // A set, so sources that agree count once; the answer stands only if exactly one distinct id
  // remains.
  std::set<std::string> ids;
  for (const auto& row : rows)
    if (row_points_at(row, t.session, pane))
      if (auto id = row_id(row)) ids.insert(std::move(*id));
  for (const auto& [key, bound] : t.members->session_panes) {
    if (bound != pane) continue;
    const std::string& session = key.second;
    // With no rows to translate it, the bound session id stands for itself.
    if (rows.empty()) {
      ids.insert(session);
      continue;
    }
    // A binding may carry either kind of id, so it is brought to the row's jiv_id. For a row with
    // jiv_id j1 and harness session s1 in this pane, a binding to s1 also yields j1; left as s1,
    // it would make two ids and no answer.
    const auto named = std::find_if(rows.begin(), rows.end(), [&](const RegistryAgent& r) {
      return r.jiv_id == session || r.harness_session_id == session;
    });
    ids.insert(named != rows.end() && named->jiv_id ? *named->jiv_id : session);
  }
  // The seat is asked only when rows and bindings gave nothing, so it can neither contradict them
  // nor make their answer ambiguous.
  if (ids.empty() && t.seat_id)
    if (auto id = t.seat_id(pane, rows)) ids.insert(std::move(*id));
  if (ids.size() != 1) return std::nullopt;
  return *ids.begin();
}

Orphaned orphaned_worker_for_pane(const Tables& t, uint64_t pane, const std::optional<PaneWorker>& entry,
                                  const std::vector<RegistryAgent>& rows, const squad_store::MemberEvidence& evidence,
                                  const spawn_journal::SpawnJournal& journal,
                                  const std::optional<std::filesystem::path>& receipts_dir) {
  // A live row in this pane outranks all signs of death below, so this check must stay first.
  if (std::any_of(rows.begin(), rows.end(),
                  [&](const RegistryAgent& r) { return row_points_at(r, t.session, pane) && alive(r); }))
    return {};
  if (entry && entry->refused) return {true, std::nullopt};
  const bool named = entry && entry->name && !entry->name->empty();
  if (named && evidence.dead_workers.count(*entry->name)) return {true, std::nullopt};
  for (const auto& [squad, list] : t.members->squad_members)
    for (const auto& m : list)
      if (members::member_pane(*t.members, m, t.panes) == pane &&
          evidence.verdict(m) == squad_store::MemberVerdict::Dead)
        return {true, std::nullopt};
  // What follows looks the worker up by name, so an entry without one ends here as not orphaned.
  if (!named) return {};
  const std::string& worker = *entry->name;
  // Matches by name in any pane: a worker alive elsewhere is not orphaned, even if the journal
  // lists it as reaped.
  if (std::any_of(rows.begin(), rows.end(), [&](const RegistryAgent& r) { return r.name == worker && alive(r); }))
    return {};
  const auto reaped = journal.reaped.find(worker);
  if (reaped == journal.reaped.end()) return {};
  auto release = pane_identity::reaped_release_for(reaped->second, receipts_dir);
  if (!release) return {};
  // The one path that hands back a release; the earlier orphan verdicts carry none.
  return {true, std::move(release)};
}

squad_store::MemberEvidence member_evidence(const std::vector<RegistryAgent>& rows,
                                            const spawn_journal::SpawnJournal& journal, bool rows_complete) {
  auto evidence = squad_store::MemberEvidence::from_sets({}, {});
  std::vector<squad_store::EvidenceRow> view;
  view.reserve(rows.size());
  for (const auto& row : rows) view.push_back(evidence_row(row));
  // rows_complete is passed through from the caller, who alone knows whether rows is the full
  // registry or a part of it.
  evidence.fold_registry_rows(view, journal.spawned, detached::held_worker_names(journal.held), rows_complete);
  // A row removed for its identity names a worker that will not come back.
  for (const auto& [name, reason] : journal.identity_removals) evidence.dead_workers.insert(name);
  return evidence;
}

bool pane_done(const Tables& t, uint64_t pane) {
  if (!t.rows) return false;
  for (const auto& row : *t.rows) {
    // Exited rows are skipped so that an old row for the same pane cannot answer for a newer one.
    // Without a has_pane check, or with the pane gone, no row qualifies and the result is false.
    if (!row_points_at(row, t.session, pane) || terminal(row) || !t.panes.has_pane || !t.panes.has_pane(pane)) continue;
    // The first row that qualifies decides, even when its state is not Done; later rows are not
    // consulted.
    return row.state == agents_view::WorkState::Done;
  }
  return false;
}

}  // namespace jiv::mux_agents::lookups
