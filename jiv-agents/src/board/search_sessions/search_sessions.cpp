/*
 * Turns registry rows into a map from session id to agent facts, rebuilt whole on each call, and
 * answers lookups from that map.
 */
#include "board/search_sessions/search_sessions.h"

namespace jiv::search_sessions {

SessionDirectory SessionDirectory::from_registry(const std::vector<agents_view::RegistryAgent>& rows) {
  SessionDirectory dir;
  for (const auto& row : rows) {
    SessionEntry e;
    for (const auto* id : {&row.harness_session_id, &row.jiv_id, &row.short_id})
      if (*id && !(*id)->empty()) e.ids.push_back(**id);
    if (e.ids.empty()) continue;
    e.name = row.name;
    e.account = row.account;
    e.model = row.model;
    e.harness = row.harness;
    e.spawner = row.spawned_by_session;
    e.ended = row.exited;
    // Stored whole under every id, so one lookup answers without a second table.
    for (const auto& id : e.ids) dir.entries.insert_or_assign(id, e);
  }
  return dir;
}

const SessionEntry* SessionDirectory::find(std::string_view session_id) const {
  // The map is keyed by std::string, so the view is copied for the lookup; the returned pointer
  // refers into `entries` and is valid only while that entry exists.
  auto it = entries.find(std::string(session_id));
  return it == entries.end() ? nullptr : &it->second;
}

}  // namespace jiv::search_sessions
