/*
 * Finds teams whose scopes compete for the same projects and reports what each rival pair shares.
 * `resolve` reads the alias map, turns the usable rows into teams, and puts each unordered pair to
 * `team_rivals`. For rivals it intersects the two member lists and adds the shared names and both
 * team names to `pairs`. A payload without a `rows` array is an error, while a row without a
 * usable scope is skipped silently.
 */
#include "board/rivals/rivals.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "loops/lead/territory.h"

namespace jiv::org_rivals {

using json_text::Json;

namespace {

// `scope` is trimmed and never blank; `level` stays empty when the row gives none that fits.
struct Team {
  std::string name;
  std::optional<std::uint32_t> level;
  std::string scope;
};

std::map<std::string, std::string> projects_of(const Json& payload) {
  std::map<std::string, std::string> map;
  if (auto it = payload.find("projects"); it != payload.end()) {
    // A given map is the whole map: the configuration is not consulted.
    if (it->is_object())
      for (const auto& [alias, name] : it->items())
        if (name.is_string()) map.emplace(alias, name.get<std::string>());
    // Also reached when `projects` is present but not an object: the map is then empty, with no
    // fallback.
    return map;
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return map;
  return org_board::scope::project_map(cwd).value_or(std::map<std::string, std::string>{});
}

std::vector<Team> teams_of(const Json& rows) {
  std::vector<Team> teams;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto scope = row.find("role_scope");
    if (scope == row.end() || !scope->is_string()) continue;
    const auto trimmed = text::trim(scope->get_ref<const std::string&>(), text::Blanks::Unicode);
    if (trimmed.empty()) continue;
    Team t;
    t.scope = std::string(trimmed);
    if (auto n = row.find("name"); n != row.end() && n->is_string()) t.name = n->get<std::string>();
    // A level outside 32 bits names no level a team can have.
    if (auto l = row.find("role_level"); l != row.end() && (l->is_number_unsigned() || l->is_number_integer())) {
      // -1 stops here and 4294967296 at the bound below. Either way the team is kept, just without
      // a level.
      if (l->is_number_unsigned() || l->get<std::int64_t>() >= 0) {
        const auto v = l->get<std::uint64_t>();
        if (v <= UINT32_MAX) t.level = static_cast<std::uint32_t>(v);
      }
    }
    teams.push_back(std::move(t));
  }
  return teams;
}

}  // namespace

Result<Json, std::string> resolve(const Json& payload) {
  const Json* rows = nullptr;
  if (payload.is_object())
    if (auto it = payload.find("rows"); it != payload.end() && it->is_array()) rows = &*it;
  if (rows == nullptr) return Err(std::string("team-rivals: payload needs a rows array"));
  const auto projects = projects_of(payload);
  const auto teams = teams_of(*rows);
  Json pairs = Json::array();
  for (std::size_t i = 0; i < teams.size(); ++i) {
    // Starting at i + 1 avoids self-pairs and mirrored ones: three teams give (0,1), (0,2) and
    // (1,2).
    for (std::size_t j = i + 1; j < teams.size(); ++j) {
      const Team &a = teams[i], &b = teams[j];
      if (!loop_lead::team_rivals(a.scope, a.level, b.scope, b.level, projects)) continue;
      const auto mine = loop_lead::territory_members(a.scope, projects);
      const auto theirs = loop_lead::territory_members(b.scope, projects);
      std::string shared;
      for (const auto& m : mine) {
        // The binary search relies on `territory_members` returning sorted names. Members a,b,c
        // against b,c,d give "b,c".
        if (!std::binary_search(theirs.begin(), theirs.end(), m)) continue;
        if (!shared.empty()) shared += ",";
        shared += m;
      }
      Json pair = Json::object();
      pair["scope"] = shared;
      pair["holders"] = Json::array({a.name, b.name});
      pairs.push_back(std::move(pair));
    }
  }
  Json out = Json::object();
  out["pairs"] = std::move(pairs);
  return out;
}

}  // namespace jiv::org_rivals
