#pragma once
// The theme a team's store records for its scope, read by those who label a
// team member with its rank (see `title` in team_store.h).

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::team_names {

/// The theme recorded in team_names.json for the team of `scope` (taken to its
/// canonical form); none when the store cannot be read or records none.
std::optional<std::string> theme_for(const std::filesystem::path& store, const std::string& scope);

}  // namespace jiv::team_names
