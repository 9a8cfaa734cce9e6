#pragma once
// Tying team records to the teams that are live now, the live views of the
// store, and removing the records whose teams are gone.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "teams/names/team_store.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::team_names {

/// Binds the scope's record to the live team's session, replaces its nodes and
/// hands back the pending succession the check-in completes.
Result<std::optional<PendingSuccession>, std::string> bind_and_refresh(
    const std::filesystem::path& store, const std::filesystem::path& registry, const std::string& scope,
    std::vector<std::string> nodes, std::chrono::milliseconds lock_wait = kStoreLockWait);

/// Scope key to displayed name over the live records.
Result<std::map<std::string, std::string>, std::string> live_names(const std::filesystem::path& store,
                                                                   const std::filesystem::path& registry);

/// Scope key to stored title over the live records that have one.
Result<std::map<std::string, std::string>, std::string> live_titles(const std::filesystem::path& store,
                                                                    const std::filesystem::path& registry);

/// Scope key to theme over every record that has one.
std::map<std::string, std::string> theme_map(Store store);

/// The keys of the records that are not live, in key order.
Result<std::vector<std::string>, std::string> prune_dry(const std::filesystem::path& store,
                                                        const std::filesystem::path& registry);

/// Removes the records `prune_dry` lists, passing over any that became live or
/// changed since the listing; the list as listed.
Result<std::vector<std::string>, std::string> prune(const std::filesystem::path& store,
                                                    const std::filesystem::path& registry,
                                                    std::chrono::milliseconds lock_wait = kStoreLockWait);

/// The live teams as a caller read them from the registry, or why it could not.
using LiveTeams = Result<std::vector<territory::Team>, std::string>;

/// `prune_dry` over live teams already read.
Result<std::vector<std::string>, std::string> prune_dry_over(const std::filesystem::path& store, const LiveTeams& live);

/// `prune` with its listing over live teams already read from `registry`; it
/// still reads `registry` again before it deletes anything.
Result<std::vector<std::string>, std::string> prune_over(const std::filesystem::path& store,
                                                         const std::filesystem::path& registry, const LiveTeams& live,
                                                         std::chrono::milliseconds lock_wait = kStoreLockWait);

/// True when `session` is the session of the first live row over some scope.
bool holds_live_team(const std::vector<state::RegistryEntry>& rows, const std::string& session);

}  // namespace jiv::team_names
