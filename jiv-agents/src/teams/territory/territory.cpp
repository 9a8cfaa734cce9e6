/*
 * Turns registry rows into the list of live teams, one per canonical scope. `live_teams` loads the
 * registry and passes it through `live_teams_in` to `live_teams_of`, which does the filtering and
 * sorting, so a caller that already holds the rows gets the same answer without another load.
 */
#include "teams/territory/territory.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/text/text.h"
#include "registry/select/row_select.h"
#include "registry/state/read_only.h"

namespace jiv::territory {

std::string canonical_scope(std::string_view scope) { return text::canonical_scope(scope); }

std::vector<std::string> scope_members(std::string_view scope) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = scope.find(',', start);
    std::string_view piece =
        scope.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = text::trim(piece, text::Blanks::Unicode);
    if (!piece.empty()) out.emplace_back(piece);
    // The break comes after the push, so the last piece is kept: "a,,b" gives a and b, and ""
    // gives an empty list.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<Team>, std::string> live_teams(const std::filesystem::path& registry) {
  auto reg = registry_read::load(registry);
  if (!reg) return Err(registry_unreadable(reg.error().message()));
  return live_teams_in(*reg);
}

std::string registry_unreadable(std::string_view error) {
  return "territory: registry unreadable (" + std::string(error) + ")";
}

std::vector<Team> live_teams_in(const state::Registry& registry) { return live_teams_of(registry.agents); }

std::vector<Team> live_teams_of(const std::vector<state::RegistryEntry>& rows) {
  std::vector<Team> teams;
  std::set<std::string, std::less<>> seen;
  for (const state::RegistryEntry* row : row_select::active_rows(rows)) {
    if (!row->role_scope || text::trim(*row->role_scope, text::Blanks::Unicode).empty()) continue;
    std::string scope = canonical_scope(*row->role_scope);
    // A scope of " , " passes the blank test above and is dropped here. Of "b,a" and "a, b", both
    // "a,b", the first row wins.
    if (scope.empty() || !seen.insert(scope).second) continue;
    Team t;
    t.scope = std::move(scope);
    t.name = row->name;
    t.harness_session_id = row->harness_session_id;
    // Clamped before narrowing: 300 becomes 255, where a bare cast would give 44.
    t.role_level = static_cast<std::uint8_t>(std::min<std::uint32_t>(row->role_level.value_or(0), 255));
    teams.push_back(std::move(t));
  }
  std::stable_sort(teams.begin(), teams.end(), [](const Team& a, const Team& b) { return a.scope < b.scope; });
  return teams;
}

}  // namespace jiv::territory
