#pragma once
// The name history beside team_names.json in the agents home, the names a drawn
// name must not repeat, and the canonical form of a territory scope.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "teams/territory/territory.h"

namespace jiv::team_names {

/// One entry of name_history.json.
struct NameHistoryEntry {
  std::string name;   ///< ASCII lower case
  std::string scope;  ///< canonical scope
  std::optional<std::string> session;
  std::string kind;  ///< "drawn" or "bound" (others carried unchanged)
  std::string ts;
};

/// The document of name_history.json.
struct HistoryStore {
  uint32_t version = 1;
  std::vector<NameHistoryEntry> names;
};

/// name_history.json beside the given team_names.json path.
std::filesystem::path history_path(const std::filesystem::path& store);

/// The history; a missing file reads as empty. Takes no lock.
Result<HistoryStore, std::string> history_read(const std::filesystem::path& store);

/// The written form of a history (two-space indent, fields in their fixed order).
std::string encode_history(const HistoryStore& history);

/// Appends one entry and rewrites the history atomically; the caller holds the history lock.
Result<void, std::string> history_append_locked(const std::filesystem::path& store, const NameHistoryEntry& entry);

/// The name of the newest "drawn" entry over the scope's canonical form.
Result<std::optional<std::string>, std::string> pending_draw(const std::filesystem::path& store,
                                                             const std::string& scope);

/// Every entry's name in ASCII lower case, repeats merged.
std::set<std::string> history_names(HistoryStore history);

/// Lower-case names a drawn name must not repeat: history names, team names,
/// registry agent names and aliases, the senders, recipients and mentions of
/// the mail bus, the letter runs of earlier hand-off notes' file names, and
/// names held by name: claims.
Result<std::set<std::string>, std::string> used_names(const std::filesystem::path& store,
                                                      const std::filesystem::path& registry,
                                                      const std::optional<std::filesystem::path>& claims_root);

/// The used names and, from the same reading of the history, its names.
struct UsedNames {
  std::set<std::string> used;
  std::set<std::string> history;
};
Result<UsedNames, std::string> used_and_history_names(const std::filesystem::path& store,
                                                      const std::filesystem::path& registry,
                                                      const std::optional<std::filesystem::path>& claims_root);
/// As above, with the registry's rows already read by the caller (one reading
/// of the registry then serves its live teams and its names).
Result<UsedNames, std::string> used_and_history_names(const std::filesystem::path& store,
                                                      const state::Registry& registry,
                                                      const std::optional<std::filesystem::path>& claims_root);

/// The first character by its upper-case mapping (which may be longer: ß gives SS), the rest unchanged.
std::string display(const std::string& name);

/// ASCII lower case.
std::string ascii_lower(std::string s);

}  // namespace jiv::team_names
