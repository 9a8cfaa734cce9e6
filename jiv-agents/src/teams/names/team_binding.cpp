/*
 * Joins the stored team records with the live teams of the registry: it binds a scope's record,
 * lists live names and titles, and prunes records that are not live. The listing calls read
 * without the lock. The calls that change the store read the registry, take the store's lock, read
 * the store under it and write it back, so they build on the last write. Pruning has two stages, a
 * listing without the lock and a deletion under it that tests each listed record again.
 */
#include "teams/names/team_binding.h"

#include <set>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "registry/row/registry_entry.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_naming.h"

namespace jiv::team_names {

namespace {

// A store and the live teams it is judged against. They are read without the lock, so a view may
// be out of date by the time it is used.
struct View {
  Store store;
  LiveIndex live;
};

Result<View, std::string> view_over(Store doc, const LiveTeams& teams) {
  if (!teams) return Err(teams.error());
  return View{std::move(doc), live_index(*teams)};
}

// The store is read before the registry, so a store that cannot be read is the error given.
Result<View, std::string> read_view(const std::filesystem::path& store, const std::filesystem::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  return view_over(std::move(doc), territory::live_teams(registry));
}

// Takes live teams the caller has already read. If that reading failed, its error is returned
// here, after any error of the store.
Result<View, std::string> read_view_over(const std::filesystem::path& store, const LiveTeams& live) {
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  return view_over(std::move(doc), live);
}

}  // namespace

Result<std::optional<PendingSuccession>, std::string> bind_and_refresh(const std::filesystem::path& store,
                                                                       const std::filesystem::path& registry,
                                                                       const std::string& scope,
                                                                       std::vector<std::string> nodes,
                                                                       std::chrono::milliseconds lock_wait) {
  const std::string canon = territory::canonical_scope(scope);
  // The registry comes before the store here, unlike in read_view, so its error is the one
  // returned when both fail, and the lock is not held while it is read.
  auto teams = territory::live_teams(registry);
  if (!teams) return Err(teams.error());
  const LiveIndex live = live_index(*teams);
  // Held until the function returns, over both the read and the write; otherwise a change made
  // between the two would be overwritten.
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  std::optional<PendingSuccession> pending;
  if (auto it = doc.teams.find(canon); it != doc.teams.end()) {
    TeamNameRecord& record = it->second;
    // A holder already on record is kept; the live team's session is used just where there is
    // none.
    if (auto team = live.find(canon); !record.holder_session && team != live.end())
      record.holder_session = team->second.harness_session_id;
    pending = std::move(record.pending_succession);
    // Moving from an optional leaves it engaged, so without the reset an emptied succession would
    // be written back. Once cleared, the next call no longer finds it.
    record.pending_succession.reset();
    record.nodes = std::move(nodes);
    // prune_listed compares this stamp, so a new one keeps a record that was bound after it was
    // listed.
    record.updated_at = time_text::now_rfc3339_like();
  }
  // A scope without a record leaves the store's content as it was and gives an empty result. The
  // succession is returned only after the write has succeeded.
  JIV_TRY(write_store(store, doc));
  return pending;
}

Result<std::map<std::string, std::string>, std::string> live_names(const std::filesystem::path& store,
                                                                   const std::filesystem::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto view, read_view(store, registry));
  return live_names_in(view.store.teams, view.live);
}

Result<std::map<std::string, std::string>, std::string> live_titles(const std::filesystem::path& store,
                                                                    const std::filesystem::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto view, read_view(store, registry));
  std::map<std::string, std::string> out;
  // The at() below throws on an unknown key, so this relies on live_names_in returning keys of the
  // map it was given.
  for (const auto& [key, name] : live_names_in(view.store.teams, view.live))
    if (const auto& t = view.store.teams.at(key).title) out.emplace(key, *t);
  return out;
}

// Takes the store by value so the themes can be moved out of it. Records count here whether live
// or not.
std::map<std::string, std::string> theme_map(Store store) {
  std::map<std::string, std::string> out;
  for (auto& [key, record] : store.teams)
    if (record.theme) out.emplace(key, std::move(*record.theme));
  return out;
}

namespace {

std::vector<std::string> not_live(const View& view) {
  const auto names = live_names_in(view.store.teams, view.live);
  std::vector<std::string> out;
  for (const auto& [key, record] : view.store.teams)
    if (!names.count(key)) out.push_back(key);
  return out;
}

Result<std::vector<std::string>, std::string> prune_listed(const std::filesystem::path& store,
                                                           const std::filesystem::path& registry,
                                                           const View& listed_view,
                                                           std::chrono::milliseconds lock_wait) {
  const auto listed_names = live_names_in(listed_view.store.teams, listed_view.live);
  std::map<std::string, std::string> listed;  // key -> updated_at when listed
  std::vector<std::string> out;
  for (const auto& [key, record] : listed_view.store.teams)
    if (!listed_names.count(key)) {
      // The stamp is kept so the deletion can tell whether the record has changed since.
      listed.emplace(key, record.updated_at);
      out.push_back(key);
    }
  // With nothing to delete, no lock is taken and the file is not rewritten.
  if (out.empty()) return out;
  // A naming or a binding may have made a listed record live between the
  // listing and the lock; such a record is kept, not deleted.
  auto teams = territory::live_teams(registry);
  if (!teams) return Err(teams.error());
  const LiveIndex live = live_index(*teams);
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  const auto names = live_names_in(doc.teams, live);
  for (const auto& [key, stamp] : listed) {
    auto it = doc.teams.find(key);
    // A record stays if it is live by the newer reading or its stamp has changed. One listed with
    // stamp t0 and then bound carries another stamp, so it is kept even if the binding came after
    // the registry was read above.
    if (it == doc.teams.end() || names.count(key) || it->second.updated_at != stamp) continue;
    doc.teams.erase(it);
  }
  JIV_TRY(write_store(store, doc));
  return out;
}

}  // namespace

Result<std::vector<std::string>, std::string> prune_dry(const std::filesystem::path& store,
                                                        const std::filesystem::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto view, read_view(store, registry));
  return not_live(view);
}

Result<std::vector<std::string>, std::string> prune_dry_over(const std::filesystem::path& store, const LiveTeams& live) {
  JIV_ASSIGN_OR_RETURN(auto view, read_view_over(store, live));
  return not_live(view);
}

Result<std::vector<std::string>, std::string> prune(const std::filesystem::path& store,
                                                    const std::filesystem::path& registry,
                                                    std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(auto view, read_view(store, registry));
  return prune_listed(store, registry, view, lock_wait);
}

// The given live teams serve the listing alone; prune_listed reads the registry anew before it
// deletes.
Result<std::vector<std::string>, std::string> prune_over(const std::filesystem::path& store,
                                                         const std::filesystem::path& registry, const LiveTeams& live,
                                                         std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(auto view, read_view_over(store, live));
  return prune_listed(store, registry, view, lock_wait);
}

bool holds_live_team(const std::vector<state::RegistryEntry>& rows, const std::string& session) {
  // Scopes already settled by an earlier live row.
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (!row.role_scope || text::trim(*row.role_scope, text::Blanks::Unicode).empty() || !state::is_live(row.status))
      continue;
    const std::string canon = territory::canonical_scope(text::trim(*row.role_scope, text::Blanks::Unicode));
    if (canon.empty()) continue;
    // The first live row of a scope speaks for it. The insert runs before the session test, so the
    // scope is used up even if that row has no session. If one scope has live rows with s1 and
    // then s2, s1 gives true, and s2 gives false unless it leads another scope.
    if (seen.insert(canon).second && row.harness_session_id && *row.harness_session_id == session) return true;
  }
  return false;
}

}  // namespace jiv::team_names
