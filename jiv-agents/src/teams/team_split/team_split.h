#pragma once
// The team-split reading: which territories two or more live lead rows rule at
// once, which lead roles sit on rows whose session has ended, and, for such a
// stale role, whether its Claude session stopped inside a tool call that never
// finished, so a report can say to relaunch it rather than only remove it. Pure
// over the rows the caller read; the dead-call reading reads one transcript tail.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "registry/row/registry_entry.h"

namespace jiv::team_split {

/// A territory held by two or more live lead rows.
struct ScopeSplit {
  std::string scope;               ///< the territory key
  std::vector<std::string> leads;  ///< each holding row's name, byte order, repeats kept
};

/// A lead role left on a row whose session ended.
struct StaleRole {
  std::string name;
  std::string scope;                      ///< the territory key
  std::string status;                     ///< the registry spelling
  std::optional<std::string> session_id;  ///< `harness_session_id` as stored, empty kept
};

/// The splits by territory key, the stale roles by key then name.
struct TeamSplits {
  std::vector<ScopeSplit> splits;
  std::vector<StaleRole> stale;
};

/// True for failed, exited and permanent_dead, and for orphaned when the row
/// verdict says dead.
bool row_has_ended(const state::RegistryEntry& row);

/// The splits and stale roles of the rows' lead roles, in registry order.
TeamSplits read_team_splits(const std::vector<state::RegistryEntry>& rows);

/// The ended row behind a stale role: by session id when it has one (jiv id,
/// harness, related or predecessor session id), else by name, alias or short id.
struct Join {
  enum class Kind { Found, Ambiguous, NotFound };
  Kind kind = Kind::NotFound;
  const state::RegistryEntry* row = nullptr;  ///< when found
};
Join terminal_join(const std::vector<state::RegistryEntry>& rows, const StaleRole& role);

/// How a stale role's session ended.
struct Quiet {};
struct OpenCall {
  std::string session;
  std::string tool;
  std::string called_at;                   ///< as recorded, or "an unrecorded time"
  std::optional<std::string> before_boot;  ///< the boot time in whole seconds, when the call preceded it
};
struct Unreadable {
  std::string reason;
};
using DeadCallReading = std::variant<Quiet, OpenCall, Unreadable>;

/// `dead_call_in` over the Claude projects directory.
DeadCallReading dead_call(const state::RegistryEntry& row, std::optional<std::int64_t> boot_ms);

/// The row's Claude transcript, at most its last MiB, read for a tool call left
/// open; `boot_ms` (milliseconds since the epoch) dates it before the last boot.
DeadCallReading dead_call_in(const std::filesystem::path& projects, const state::RegistryEntry& row,
                             std::optional<std::int64_t> boot_ms);

/// Each stale role's reading by name (a later role of one name wins).
std::map<std::string, DeadCallReading> dead_call_readings(const std::vector<state::RegistryEntry>& rows,
                                                          const std::vector<StaleRole>& stale,
                                                          std::optional<std::int64_t> boot_ms);

/// The "DOUBLE RULED" line of each split and the "stale team" line of each role.
struct SplitLines {
  std::vector<std::string> splits;
  std::vector<std::string> stale;
};
SplitLines team_split_fields(const TeamSplits& splits, const std::map<std::string, DeadCallReading>& readings);

}  // namespace jiv::team_split
