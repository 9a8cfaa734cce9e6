#pragma once
// Self-heal: what the arm watch repairs before it tells the operator. Claims
// held by a process that is provably gone are released; the PR watcher's job is
// re-registered, a stale build updated and unmeasured backlog retries advanced,
// each at most once per distinct situation (a token in the operator notice
// store, recorded before the action runs, so a failed action waits for its
// situation to change). While the loops are paused only the claim release runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "loops/stuck_work/stuck_work.h"
#include "loops/tick_ledger/arms.h"

namespace jiv::arm_repair {

/// Runs one repair verb ("refresh", "install", "advance:{project}"); true when
/// it ran or was started.
using RepairRunner = std::function<bool(const std::string& verb)>;

/// One self-heal pass; the heal note: "heal=off", "heal=0", "heal=paused" or
/// "heal=" and the action notes joined with ",".
std::string heal(const std::vector<tick_ledger::ArmStatus>& statuses, const std::vector<stuck_work::Finding>& findings,
                 bool enabled, const std::filesystem::path& store, std::uint64_t now, std::uint64_t threshold_s,
                 const RepairRunner& run);

/// The real repairs from the daemon's root directory: the PR watcher refresh in
/// process, `jiv doctor update` and `jiv-py backlog advance [--project P]
/// --source ac --json` started detached in the repository root, each reaped by
/// a waiter thread. A project other than "-" that begins with "-" is refused,
/// so it is never read as an option.
bool run_repair(const std::string& verb, const std::filesystem::path& root);

}  // namespace jiv::arm_repair
