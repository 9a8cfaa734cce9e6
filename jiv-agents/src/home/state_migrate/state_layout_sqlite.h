#pragma once
// Relocating a legacy SQLite store of the state root into `db/` while other
// processes may still use it: fence, write lock, online copy, checks, publish by
// rename, park the legacy files with a verify record. Later runs check parked
// stores against their records and merge event stores re-created at the old place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "home/state_layout/state_layout.h"
#include "home/state_migrate/keeper_census.h"
#include "home/state_migrate/receipt.h"

namespace jiv::state_migrate {

/// What a relocation asks of the machine; tests replace parts of it.
struct RelocateEnv {
  std::function<KeeperCensus()> census = census_blocking;  ///< the keeper census
  std::uint32_t pid = 0;                                   ///< the fence holder; 0 means this process
  std::function<void()> after_park;                        ///< called once the legacy files are parked
};

/// `db/<name>.migrating` beside the destination ("store" when it has no usable name).
std::filesystem::path migrating_path(const std::filesystem::path& destination);

/// The status of one sqlite row of the layout; the only entry the migration calls per row.
Status migrate_sqlite_row(const std::filesystem::path& root, const state_layout::Row& row, bool apply,
                          const std::string& stamp, const RelocateEnv& env = {});

/// Both the legacy store and the destination exist: an empty destination is
/// parked as "<legacy>.empty-at-publish" and the relocation runs; rows refuse.
Status both_exist(const std::filesystem::path& root, const state_layout::Row& row, const std::filesystem::path& legacy,
                  const std::filesystem::path& destination, const std::string& stamp, const RelocateEnv& env = {});

/// The relocation itself, under the fence and the legacy store's write lock.
Status run_protocol(const std::filesystem::path& root, const state_layout::Row& row,
                    const std::filesystem::path& legacy, const std::filesystem::path& destination,
                    const std::string& stamp, const RelocateEnv& env = {});

/// One named outcome of the sweep or the import.
using NamedStatus = std::pair<std::string, Status>;

/// Checks each earlier run's parked stores against their verify records.
std::vector<NamedStatus> verify_sweep(const std::filesystem::path& root, const std::string& stamp);

/// Merges event stores re-created at the top of the root into their published copies.
std::vector<NamedStatus> straggler_import(const std::filesystem::path& root, const std::string& stamp, bool apply);

}  // namespace jiv::state_migrate
