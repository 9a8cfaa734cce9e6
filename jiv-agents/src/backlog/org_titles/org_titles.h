#pragma once
// Team titles by scope, from the team names record.

#include <filesystem>
#include <map>
#include <string>

namespace jiv::org_titles {

/// Scope to title from the record's "teams" object (entries whose value has a
/// text "title"). When `team_names.json` cannot be read, `role_names.json` beside
/// it is read instead; both unreadable, or not JSON, give no titles.
std::map<std::string, std::string> titles(const std::filesystem::path& team_names);

}  // namespace jiv::org_titles
