#pragma once
// The keepers this machine runs, read from the process table: which build each
// runs (its start against the program file's last write) and what a daemon swap
// does to it. A keeper is a process whose arguments carry its role flag.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "os/census/census.h"

namespace jiv::census::components {

/// The program file's last write in microseconds since the epoch (the unit of
/// process start times); none when it cannot be examined.
std::optional<uint64_t> written_at(const std::string& program);

/// One census row: component, pid, name, exe, started_at, verdict, evidence,
/// on_restart, survives (what a daemon swap does to this kind of component).
json_text::Json row(const std::string& component, std::optional<uint32_t> pid, const std::string& name,
                    std::optional<uint64_t> started_at, const std::string& verdict, const std::string& evidence);

/// One row per keeper process of the table ("pane-keeper", "thread-keeper",
/// "store-keeper", with `graph` and `sock` where the arguments name them).
std::vector<json_text::Json> keeper_rows_from(const std::vector<ProcessRow>& table);

/// What the store-keeper cycle did with one keeper.
struct KeeperRecord {
  std::optional<std::string> graph;
  std::optional<uint32_t> old_pid;
  std::string result;  ///< "cycled" when it shut down; anything else left it running
};

struct KeeperCycle {
  std::vector<KeeperRecord> store_keepers;
  uint64_t pane_keepers_stale = 0;
};

/// Deals with every stale store keeper of the table and counts the stale pane keepers.
KeeperCycle cycle_stale_store_keepers(const std::vector<ProcessRow>& table);
/// The same over the live process table.
KeeperCycle cycle_stale_store_keepers();

}  // namespace jiv::census::components
