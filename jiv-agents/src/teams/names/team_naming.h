#pragma once
// Naming and theming a live team, the live projections of the store, and the
// naming step every lead check-in passes through.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "teams/names/team_store.h"
#include "teams/territory/territory.h"

namespace jiv::team_names {

/// True for a name a team can carry: 2-24 bytes, an ASCII letter first, then
/// ASCII letters, apostrophes and hyphens.
bool follows_team_name_rule(std::string_view name);

/// Live teams keyed by their canonical scope.
using LiveIndex = std::map<std::string, territory::Team>;

/// The live index of a list of live teams.
LiveIndex live_index(const std::vector<territory::Team>& teams);

/// Scope key to displayed name over the records that count as the live team's:
/// a live team holds the scope and the record's holder, when set, is its session.
std::map<std::string, std::string> live_names_in(const std::map<std::string, TeamNameRecord>& records,
                                                 const LiveIndex& live);

/// The used names without the live lead's own agent name, unless that name was
/// once bound or drawn as a team name.
Result<std::set<std::string>, std::string> used_for_canon(const std::filesystem::path& store,
                                                          const std::filesystem::path& registry,
                                                          const std::string& canon, const LiveIndex& live);

/// Refuses a name another live team holds or that is retired.
Result<void, std::string> check_duplicate_name(const std::map<std::string, TeamNameRecord>& records,
                                               const std::map<std::string, std::string>& live_names,
                                               const LiveIndex& live, const std::set<std::string>& used,
                                               const std::string& canon, const std::string& name);

/// Names the team of the live lead over `scope`; the displayed name.
Result<std::string, std::string> name_team(const std::filesystem::path& store, const std::filesystem::path& registry,
                                           const std::string& scope, const std::string& name,
                                           std::chrono::milliseconds lock_wait = kStoreLockWait);

/// Makes the live lead over `scope` carry its team's name; true when its row was renamed.
Result<bool, std::string> ensure_named_team(const std::filesystem::path& store, const std::filesystem::path& registry,
                                            const std::string& scope,
                                            std::chrono::milliseconds lock_wait = kStoreLockWait);

/// Sets the team's theme once per scope; the new stored title.
Result<std::string, std::string> set_theme(const std::filesystem::path& store, const std::filesystem::path& registry,
                                           const std::string& scope, const std::string& theme,
                                           std::chrono::milliseconds lock_wait = kStoreLockWait);

/// The stored title of the scope's record; none when unreadable or unset.
std::optional<std::string> stored_title(const std::filesystem::path& store, const std::string& scope);

/// Moves the team name of a former scope to the live team over `scope`.
Result<void, std::string> keep_from(const std::filesystem::path& store, const std::filesystem::path& registry,
                                    const std::string& former, const std::string& scope,
                                    std::chrono::milliseconds lock_wait = kStoreLockWait);

/// The naming step of a lead check-in.
Result<void, std::string> apply_team_naming(const std::filesystem::path& store, const std::filesystem::path& registry,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& keep_name_from,
                                            const std::optional<std::string>& theme,
                                            std::optional<uint32_t> role_level, const std::string& scope);

/// The team line a check-in prints.
std::string team_line_text(const std::optional<std::string>& name, const std::string& title, const std::string& scope);

}  // namespace jiv::team_names
