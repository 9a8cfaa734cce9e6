#pragma once
// What the daemon repairs once at its start, after an earlier daemon may have
// died uncleanly: interrupted writes, state files of rows that lost their drive,
// and, under the destructive policy, directories no row owns and rows whose
// processes are gone. Also the healing of rows that recorded a whole session id
// as their short id.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "daemon/recovery/quarantine.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"

namespace jiv::recovery {

/// What the recovery found and did.
struct RecoveryReport {
  std::vector<std::pair<std::string, bool>> inconsistent;  ///< short id; true for an unreadable state file
  std::vector<std::string> archived;                       ///< directories moved to `.orphaned`
  std::vector<std::uint32_t> reaped;                       ///< pids of rows marked exited
  std::vector<std::string> cleared_drives;                 ///< short ids whose crashed drive was cleared
  std::vector<std::string> codex_threads;                  ///< detached Codex thread rows
  std::string policy;                                      ///< "destructive" or "preserve"
  std::vector<std::string> interrupted_temps;              ///< temporaries handled by the quarantine
};

/// A per-agent directory younger than this may belong to a spawn still writing its row.
inline constexpr std::chrono::seconds kMinOrphanAge{120};

/// Runs the recovery over the home with the registry the caller loaded.
RecoveryReport recover_with_policy(const paths::AgentsHome& home, const state::Registry& registry, const Emit& emit,
                                   bool destructive, std::chrono::system_clock::time_point now);

/// True when a row recorded its whole UUID session id as its short id.
bool needs_short_id_healing(const state::RegistryEntry& row);

/// Replaces such short ids by the UUID's first 8 characters in one registry transaction; the count healed.
Result<std::size_t, state::StateError> heal_full_uuid_short_ids(const std::filesystem::path& registry);

}  // namespace jiv::recovery
