#pragma once
// Team scopes and the live teams: every module that stores, compares or keys
// anything by scope passes it through `canonical_scope`, and reads the teams
// only through `live_teams`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::state {
struct Registry;
struct RegistryEntry;
}

namespace jiv::territory {

/// The scope's members trimmed, empty ones dropped, sorted by bytes,
/// de-duplicated and joined with ","; two spellings of one set compare equal.
std::string canonical_scope(std::string_view scope);

/// A scope split at ",", each piece trimmed, empty pieces dropped, in the
/// scope's order with repeats kept.
std::vector<std::string> scope_members(std::string_view scope);

/// One live team: a lead row with a live status, keyed by its canonical scope.
struct Team {
  std::string scope;  ///< canonical, never empty, unique within one list
  std::string name;
  std::optional<std::string> harness_session_id;
  std::uint8_t role_level = 0;  ///< absent: 0; above 255: 255
};

/// A territory failure text carried into another subsystem's refusal; it
/// displays as the text itself.
class TerritoryUnknown {
 public:
  explicit TerritoryUnknown(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

/// The live teams of the registry at `registry` (its `registry.json` path):
/// the first live row per canonical scope, sorted by scope; or
/// "territory: registry unreadable (<error>)".
Result<std::vector<Team>, std::string> live_teams(const std::filesystem::path& registry);

/// The live teams of a registry already read, as `live_teams` finds them: for
/// a caller that reads the registry's rows for more than its teams.
std::vector<Team> live_teams_in(const state::Registry& registry);

/// The same over the registry's rows alone.
std::vector<Team> live_teams_of(const std::vector<state::RegistryEntry>& rows);

/// `live_teams`' error for a registry that could not be read for `error`.
std::string registry_unreadable(std::string_view error);

}  // namespace jiv::territory
