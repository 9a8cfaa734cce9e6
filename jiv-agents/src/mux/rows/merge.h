#pragma once
// The Claude daemon's roster folded into the agent rows: registry rows the
// roster proves alive, rows for Claude workers the registry does not know, and
// child sessions a registry row names; and what the Claude agents listing says
// of the external agents whose stop or removal the workspace store records.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/rows/registry_rows.h"
#include "mux/store/squad_store.h"

namespace jiv::agents_view {

/// One live worker of a Claude daemon roster, in the roster's order.
struct RosterWorker {
  std::string id;  ///< the first dash group of its session id, or the list form's own id
  std::string name;
  std::string cwd;
  std::optional<std::string> account;  ///< the isolated account whose roster listed it
  bool operator==(const RosterWorker&) const = default;
};

/// What the Claude agents listing says of one agent.
enum class ObservedExternal { Live, Ended, Unknown };

/// `roster.json` in `JIV_CLAUDE_DAEMON_DIR` when it is set, else `~/.claude/daemon`.
std::filesystem::path roster_path();

/// The live workers of a roster text (`{"workers": {...}}` or a bare array); none
/// when it is not JSON, has another shape, or yields no worker while dropping none
/// as finished or spare.
std::optional<std::vector<RosterWorker>> parse_roster(std::string_view text);

/// The name of the worker `id` in the roster of `account_dir` (its daemon/roster.json),
/// else of `roster_path()`.
std::optional<std::string> registered_name_for(std::string_view id,
                                               const std::optional<std::filesystem::path>& account_dir);

/// The registry rows with the roster folded in, then the child rows, then the
/// external rows, spawner names derived, sorted stably by name.
std::vector<RegistryAgent> merge_rows(std::vector<RegistryAgent> rows, const std::vector<RosterWorker>& roster);

/// The listed state of each wanted attach id; none when the text is not a JSON
/// array of objects.
std::optional<std::map<std::string, ObservedExternal>> parse_claude_agents(std::string_view text,
                                                                           const std::set<std::string>& wanted);

/// What the Claude agents listings say of the wanted attach ids: the inherited
/// configuration directory's listing, then each isolated account's, run with its
/// own `CLAUDE_CONFIG_DIR` (an account's agents are listed only there, and would
/// otherwise look removed); none when any listing cannot be had.
std::optional<std::map<std::string, ObservedExternal>> observe_externals(const std::set<std::string>& wanted);

/// The external lifecycle entries settled against the listing (none: it could not
/// be had), with a note for each change the operator should see.
std::pair<std::vector<squad_store::ExternalLifecycle>, std::vector<std::string>> reconcile_external(
    std::vector<squad_store::ExternalLifecycle> entries,
    const std::optional<std::map<std::string, ObservedExternal>>& observed);

}  // namespace jiv::agents_view
