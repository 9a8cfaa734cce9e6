#pragma once
// Why an arm is silent or failing: the cause each unhealthy arm is given from
// the daemon's liveness, its scheduler's other arms, its switch, the PR
// watcher's own ticks and the pause, and the finished status line of every arm.

#include <cstdint>
#include <optional>
#include <vector>

#include "loops/tick_ledger/arms.h"
#include "loops/tick_ledger/journal_read.h"

namespace jiv::tick_ledger {

/// What the caller knows of the daemon.
struct DaemonLiveness {
  enum class Kind { Up, Down, NotRead };
  Kind kind = Kind::NotRead;
  std::uint64_t uptime_s = 0;  ///< Up
  bool drifted = false;        ///< Up: the running daemon is not the installed build

  static DaemonLiveness up(std::uint64_t uptime_s, bool drifted) { return {Kind::Up, uptime_s, drifted}; }
  static DaemonLiveness down() { return {Kind::Down, 0, false}; }
  static DaemonLiveness not_read() { return {}; }
};

/// Gives every stale arm its cause (and may correct `stale` and `failing`), and
/// every arm its finished `line`. Without a trace no trace rule applies.
void explain_inner(std::vector<ArmStatus>& statuses, const DaemonLiveness& daemon,
                   const std::optional<TickTrace>& trace);

}  // namespace jiv::tick_ledger
