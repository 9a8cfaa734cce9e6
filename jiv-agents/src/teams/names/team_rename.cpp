/*
 * Carries a lead's new name over to the record of the team it leads. rename_team finds the led
 * team in the registry, tests the name and the record without a lock, and in a dry run stops there
 * with the pair it would produce. Otherwise apply_rename takes the store lock, reads the store
 * afresh, repeats the duplicate and holder checks and writes. Once that lock is gone, the former
 * and the new name go into the history, which has a lock of its own.
 */
#include "teams/names/team_rename.h"

#include <set>
#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_naming.h"

namespace jiv::team_names {

namespace {

// A record this session may not rename: held by another session, or handed on
// to a successor that has not checked in yet (a rename then would undo the
// hand-off the successor is about to take up).
bool held_elsewhere(const TeamNameRecord& record, const std::string& session) {
  if (record.holder_session) return *record.holder_session != session;
  return record.pending_succession.has_value();
}

// The first match wins, and the result points into `teams`, so the caller's vector must outlive
// it.
const territory::Team* led_by(const std::vector<territory::Team>& teams, const std::string& session) {
  for (const auto& t : teams)
    if (t.harness_session_id == session) return &t;
  return nullptr;
}

// The pair, and the former name as stored.
struct Applied {
  TeamRenamed pair;
  std::string former;
};

// The store may have changed since rename_team looked, so both checks run again on the copy read
// under the lock; `live` and `used` are still the caller's earlier ones. The lock lives to the end
// of the function and so spans the read and the write.
Result<Applied, std::string> apply_rename(const std::filesystem::path& store, const std::string& canon,
                                              const std::string& session, const std::string& new_name,
                                              const LiveIndex& live, const std::set<std::string>& used,
                                              std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  JIV_TRY(check_duplicate_name(doc.teams, live_names_in(doc.teams, live), live, used, canon, new_name));
  auto it = doc.teams.find(canon);
  if (it == doc.teams.end()) return Err("no named team over " + canon);
  TeamNameRecord& record = it->second;
  if (held_elsewhere(record, session)) return Err("team over " + canon + " changed holder before rename");
  // Built before the assignment below, since `record` refers into `doc` and the old name is gone
  // after it.
  Applied done{{display(record.name), display(new_name)}, record.name};
  record.name = new_name;
  record.generation = 1;
  record.holder_session = session;
  // held_elsewhere does not look at a hand-off once the holder matches, so a record held by this
  // session can still carry one; it ends here.
  record.pending_succession.reset();
  record.updated_at = time_text::now_rfc3339_like();
  JIV_TRY(write_store(store, doc));
  return done;
}

}  // namespace

Result<std::optional<TeamRenamed>, std::string> rename_team(const std::filesystem::path& store,
                                                             const std::filesystem::path& registry,
                                                             const std::string& session, const std::string& new_name,
                                                             bool apply, std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(const auto teams, territory::live_teams(registry));
  const territory::Team* team = led_by(teams, session);
  // A bad name is refused only when the session leads a team. Without a team the answer is none,
  // whatever the name looks like.
  if (!follows_team_name_rule(new_name)) {
    if (!team) return std::optional<TeamRenamed>();
    return Err(team->name + " holds the team over " + team->scope +
               ", so its name is the team name: 2-24 letters (apostrophes and hyphens after the first), got " +
               text::debug_quoted(new_name));
  }
  if (!team) return std::optional<TeamRenamed>();
  const std::string canon = territory::canonical_scope(team->scope);
  JIV_ASSIGN_OR_RETURN(const auto doc, read(store));
  auto record = doc.teams.find(canon);
  if (record == doc.teams.end() || held_elsewhere(record->second, session)) return std::optional<TeamRenamed>();
  const LiveIndex live = live_index(teams);
  JIV_ASSIGN_OR_RETURN(const auto used, used_for_canon(store, registry, canon, live));
  if (!apply) {
    JIV_TRY(check_duplicate_name(doc.teams, live_names_in(doc.teams, live), live, used, canon, new_name));
    return std::optional(TeamRenamed{display(record->second.name), display(new_name)});
  }
  // The former name is the one the locked write replaced, which the check may not have seen.
  JIV_ASSIGN_OR_RETURN(auto done, apply_rename(store, canon, session, new_name, live, used, lock_wait));
  const std::string ts = time_text::now_rfc3339_like();
  // Names enter the history in lower case, so `Ada` is stored as `ada`; both entries share one
  // timestamp.
  JIV_TRY(history_append(store, NameHistoryEntry{ascii_lower(done.former), canon, session, "bound", ts}, lock_wait));
  JIV_TRY(history_append(store, NameHistoryEntry{ascii_lower(new_name), canon, session, "bound", ts}, lock_wait));
  return std::optional(std::move(done.pair));
}

}  // namespace jiv::team_names
