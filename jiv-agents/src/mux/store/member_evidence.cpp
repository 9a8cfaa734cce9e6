/*
 * Sorts registry rows into sets of live and dead names, ids and session pairs, then judges stored
 * members and whole workspaces against those sets. The fold comes before any verdict, because a
 * verdict reads the sets and not the rows. One prune decision asks for a verdict per member, the
 * other looks members up in a plain set of live attach ids. Both hand a workspace without members
 * to the same check of age, live panes and origins. The clock and the disk are reached only
 * through arguments.
 */
#include "mux/store/member_evidence.h"

namespace jiv::squad_store {

MemberEvidence MemberEvidence::from_sets(std::set<std::string> live, std::set<std::string> dead) {
  MemberEvidence e;
  e.live_ids = std::move(live);
  e.dead_ids = std::move(dead);
  return e;
}

// Rows only add to the sets, so a second call keeps what the first one found, `dead_workers`
// included, while the journal names, held names and completeness flag are replaced.
void MemberEvidence::fold_registry_rows(const std::vector<EvidenceRow>& rows, std::set<std::string> journal,
                                        std::set<std::string> held, bool complete) {
  using L = EvidenceRow::Liveness;
  std::set<std::string> live_names, dead_names;
  for (const auto& row : rows) {
    // Recorded before the unmeasured rows are skipped: a listed name must not pass for a missing
    // one in the journal check below.
    registry_names.insert(row.name);
    if (row.liveness == L::Unmeasured) continue;
    const bool alive = row.liveness == L::Alive;
    (alive ? live_names : dead_names).insert(row.name);
    // The first id present wins; when all three are missing this refers to an empty `jiv_id` and
    // the row takes the ids path.
    const auto& session = row.harness_session_id ? row.harness_session_id
                          : row.claude_session_uuid ? row.claude_session_uuid
                                                    : row.jiv_id;
    if (row.harness && session) {
      // A session's death is told by its pair alone, so a reused name is not judged by it.
      if (alive) {
        live_pairs.insert({*row.harness, *session});
        live_ids.insert(row.name);
      } else {
        dead_pairs.insert({*row.harness, *session});
      }
      continue;
    }
    auto& ids = alive ? live_ids : dead_ids;
    ids.insert(row.name);
    if (row.attach_id) ids.insert(*row.attach_id);
    if (row.jiv_id) ids.insert(*row.jiv_id);
    else if (row.harness_session_id) ids.insert(*row.harness_session_id);
  }
  journal_workers = std::move(journal);
  held_workers = std::move(held);
  registry_complete = complete;
  // Reads `live_ids` after the loop, so ids known before this call and rows of any position can
  // all keep a name out of the dead.
  auto counts_alive = [&](const std::string& name) {
    return live_names.count(name) || held_workers.count(name) || live_ids.count(name);
  };
  for (const auto& name : dead_names)
    if (!counts_alive(name)) dead_workers.insert(name);
  // Only a whole registry proves that a journal worker it does not list is gone.
  if (registry_complete)
    for (const auto& name : journal_workers)
      if (!registry_names.count(name) && !counts_alive(name)) dead_workers.insert(name);
}

MemberVerdict MemberEvidence::verdict(const StoredMember& m) const {
  if (m.harness_session_id) {
    // Without a harness no pair can be formed, so only the tombstone can decide.
    if (!m.harness) return m.tombstone ? MemberVerdict::Dead : MemberVerdict::Unknown;
    const Pair pair{*m.harness, *m.harness_session_id};
    if (live_pairs.count(pair)) return MemberVerdict::Live;
    if (dead_pairs.count(pair) || m.tombstone) return MemberVerdict::Dead;
    return MemberVerdict::Unknown;
  }
  // An empty attach id never matches, even if a set holds an empty string.
  auto names = [&](const std::set<std::string>& set) {
    return (!m.attach_id.empty() && set.count(m.attach_id)) || (m.worker && set.count(*m.worker));
  };
  // Live evidence first: a tombstoned member seen alive again is live.
  if (names(live_ids)) return MemberVerdict::Live;
  if (m.tombstone) return MemberVerdict::Dead;
  // A member known only by its worker is not condemned by a missing registry.
  if (registry_missing && !m.attach_id.empty()) return MemberVerdict::Dead;
  if (names(dead_ids)) return MemberVerdict::Dead;
  if (!m.worker) return MemberVerdict::Unknown;
  if (dead_workers.count(*m.worker) || retire_eligible.count(*m.worker)) return MemberVerdict::Dead;
  return MemberVerdict::Unknown;
}

void MemberEvidence::add_dead_pair(std::string harness, std::string session_id) {
  dead_pairs.insert({std::move(harness), std::move(session_id)});
}

namespace {

// In seconds and compared with `>`, so an age of exactly 3600 is still within the grace.
constexpr int64_t kEmptyGrace = 3600;

// An empty workspace: past its grace or without origins it goes; a live pane in
// an origin keeps it; an origin still on disk leaves it undecided.
PruneDecision empty_decision(const StoredSquad& squad, const std::vector<std::string>& live_paths,
                             const std::function<bool(const std::string&)>& origin_exists, std::optional<int64_t> now) {
  // Age is asked first, so past the grace not even a live pane keeps the workspace.
  if (empty_squad_past_grace(squad.created_at, now) || squad.origins.empty()) return PruneDecision::Prunable;
  for (const auto& path : live_paths)
    for (const auto& origin : squad.origins)
      if (path == origin || (path.size() > origin.size() && path.starts_with(origin) && path[origin.size()] == '/'))
        return PruneDecision::Live;
  for (const auto& origin : squad.origins)
    if (origin_exists(origin)) return PruneDecision::Unsure;
  return PruneDecision::Prunable;
}

}  // namespace

bool empty_squad_past_grace(std::string_view created_at, std::optional<int64_t> now) {
  if (!now) return false;
  const auto stamp = parse_stamp_epoch(created_at);
  if (!stamp) return false;
  // Subtracting a negative stamp can overflow, so the age is capped: with a stamp of -10 and `now`
  // at INT64_MAX - 5, the limit is INT64_MAX - 10 and the age becomes INT64_MAX.
  const int64_t age = *stamp < 0 && *now > INT64_MAX + *stamp ? INT64_MAX : *now - *stamp;
  return age > kEmptyGrace;
}

PruneDecision prune_decision_with_evidence(const StoredSquad& squad, bool include_named, const MemberEvidence& evidence,
                                           const std::vector<std::string>& live_paths,
                                           const std::function<bool(const std::string&)>& origin_exists,
                                           std::optional<int64_t> now) {
  if (!include_named && !squad.name.empty()) return PruneDecision::Named;
  if (squad.members.empty()) return empty_decision(squad, live_paths, origin_exists, now);
  bool unknown = false;
  for (const auto& m : squad.members) {
    const auto v = evidence.verdict(m);
    if (v == MemberVerdict::Live) return PruneDecision::Live;
    // The loop goes on after an undecided member, since a later live one outranks it.
    unknown = unknown || v == MemberVerdict::Unknown;
  }
  return unknown ? PruneDecision::Unsure : PruneDecision::Prunable;
}

PruneDecision prune_decision_at(const StoredSquad& squad, bool include_named,
                                const std::optional<std::set<std::string>>& live_attach_ids,
                                const std::vector<std::string>& live_paths,
                                const std::function<bool(const std::string&)>& origin_exists,
                                std::optional<int64_t> now) {
  if (!include_named && !squad.name.empty()) return PruneDecision::Named;
  if (squad.members.empty()) return empty_decision(squad, live_paths, origin_exists, now);
  if (!live_attach_ids) {
    // Without liveness a member that is not tombstoned may still be alive.
    for (const auto& m : squad.members)
      if (!m.tombstone) return PruneDecision::Unsure;
    return PruneDecision::Prunable;
  }
  // A set that is present but empty says that nothing lives, unlike no set at all.
  if (live_attach_ids->empty()) return PruneDecision::Prunable;
  // Here a tombstone outweighs a live attach id, the reverse of `verdict`.
  for (const auto& m : squad.members)
    if (!m.tombstone && live_attach_ids->count(m.attach_id)) return PruneDecision::Live;
  return PruneDecision::Prunable;
}

}  // namespace jiv::squad_store
