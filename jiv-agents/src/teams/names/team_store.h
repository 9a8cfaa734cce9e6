#pragma once
// team_names.json: one team record per canonical scope, read and written under the
// store's lock, and the operations that change it when a team is granted, handed
// on or forgotten.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "teams/names/team_names.h"

namespace jiv::team_names {

/// How long a writer waits for another writer's store or history lock before it
/// answers a state I/O error instead of hanging the command.
inline constexpr std::chrono::milliseconds kStoreLockWait{10000};

/// A team hand-off in flight, recorded on the team until the successor checks in.
struct PendingSuccession {
  std::string successor_name;
  std::optional<std::string> successor_session;
  std::string predecessor_name;
  std::optional<std::string> predecessor_session;
  std::string ts;
};

/// The lead's clock of a team.
struct LeadClock {
  std::string session;
  std::string scope;
  std::string armed_at;
  std::string started_at;
  std::optional<std::string> term;
};

/// One team of team_names.json.
struct TeamNameRecord {
  std::string name;
  uint32_t generation = 0;
  std::optional<std::string> holder_session;
  std::vector<std::string> nodes;
  std::string updated_at;
  std::optional<std::string> theme;
  std::optional<std::string> title;
  std::optional<PendingSuccession> pending_succession;
  std::optional<LeadClock> lead;
};

/// The whole of team_names.json, keyed by canonical scope.
struct Store {
  uint32_t version = 1;
  std::map<std::string, TeamNameRecord> teams;
};

/// The store; a missing file reads as an empty store. Takes no lock.
Result<Store, std::string> read(const std::filesystem::path& store);

/// The store decoded from a document's text; `path` names it in messages.
Result<Store, std::string> decode_store(std::string_view text, const std::filesystem::path& path);

/// The pretty-printed document of a store, keys in their fixed order.
std::string encode_store(const Store& store);

/// Removes the record of the scope's canonical form and rewrites the store.
Result<void, std::string> forget(const std::filesystem::path& store, const std::string& scope,
                                 std::chrono::milliseconds lock_wait = kStoreLockWait);

/// Hands the scope's team to the successor of `pending`: its name, one generation
/// more, no holder yet and the pending succession; then records the name as bound.
Result<PendingSuccession, std::string> carry_succession(const std::filesystem::path& store, const std::string& scope,
                                                        const std::optional<PendingSuccession>& pending,
                                                        std::chrono::milliseconds lock_wait = kStoreLockWait);

/// Names a scope that has no team record after the session that now holds it; the
/// display name when a record was created.
Result<std::optional<std::string>, std::string> carry_holder_name(
    const std::filesystem::path& store, const std::string& session, uint32_t role_level, const std::string& scope,
    const std::string& name, std::chrono::milliseconds lock_wait = kStoreLockWait);

/// Appends one history entry under the history's own lock.
Result<void, std::string> history_append(const std::filesystem::path& store, const NameHistoryEntry& entry,
                                         std::chrono::milliseconds lock_wait = kStoreLockWait);

/// A team's title by role level: "Chief of", "Head of", "Lead of" or "L{n}".
std::string title(uint32_t level, const std::string& name, const std::optional<std::string>& theme);

/// True for 2 to 24 ASCII letters, nothing else: a person name, never a dispatch slug.
bool is_person_name(std::string_view name);

}  // namespace jiv::team_names
