#pragma once
// The registry's agents as search sees them: one entry per agent, reachable by
// each of its session ids. Rebuilt whenever the board gathers its sources,
// never updated in place.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::search_sessions {

/// One agent of the registry, with the facts search keys can ask for.
struct SessionEntry {
  std::string name;
  /// Never empty: the harness session id, the session id, the short id, in that order when present.
  std::vector<std::string> ids;
  std::optional<std::string> account, model, harness, spawner;
  /// The row's status is terminal ("exited" or permanently dead).
  bool ended = false;
  bool operator==(const SessionEntry&) const = default;
};

/// Session id to the agent that carries it; one entry is stored under each of its ids.
struct SessionDirectory {
  /// The rows in the order given; a row without a session id is left out, and a
  /// later row that shares an id takes that id only.
  static SessionDirectory from_registry(const std::vector<agents_view::RegistryAgent>& rows);

  /// The agent a session id names, if any.
  const SessionEntry* find(std::string_view session_id) const;

  std::unordered_map<std::string, SessionEntry> entries;
};

}  // namespace jiv::search_sessions
