/*
 * Looks up a team's theme by canonical scope, answering none alike for an unreadable store, an
 * unknown scope and a team without a theme.
 */
#include "teams/names/team_theme.h"

#include "teams/names/team_names.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {

std::optional<std::string> theme_for(const std::filesystem::path& store, const std::string& scope) {
  auto doc = read(store);
  if (!doc) return std::nullopt;
  auto it = doc.value().teams.find(territory::canonical_scope(scope));
  if (it == doc.value().teams.end()) return std::nullopt;
  return it->second.theme;
}

}  // namespace jiv::team_names
