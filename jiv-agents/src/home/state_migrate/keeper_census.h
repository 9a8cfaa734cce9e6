#pragma once
// The store keepers running on this machine, as the relocation asks about them:
// a keeper of an older build that still serves a legacy store would keep writing
// it after the move, so the move waits for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jiv::state_migrate {

/// One keeper process.
struct KeeperRow {
  std::string component;             ///< "store-keeper"
  std::string verdict;               ///< "stale", "current" or "unknown"
  std::optional<std::string> graph;  ///< the store it serves, when its arguments name one
  std::optional<std::int64_t> pid;
};

/// The census answer. An unreadable process table is said so; an empty list of
/// keepers is an answer like any other (an idle machine runs none).
struct KeeperCensus {
  bool available = false;
  std::vector<KeeperRow> rows;
};

/// The census a program installs at start: the full one (keepers asked who
/// they are, mux servers) sits far above this area.
using CensusFn = KeeperCensus (*)();
/// Installs `fn` as the census the relocation reads; null restores the local reader.
void set_census(CensusFn fn);

/// The installed census, else the keepers read from the process table here.
KeeperCensus census_blocking();

/// The keeper row of one process's argument words; nothing when it is no keeper.
/// `started_before_exe_written` decides the verdict when known.
std::optional<KeeperRow> keeper_row_from(const std::vector<std::string>& words, std::int64_t pid,
                                         std::optional<bool> started_before_exe_written);

}  // namespace jiv::state_migrate
