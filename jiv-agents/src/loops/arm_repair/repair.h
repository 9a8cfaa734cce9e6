#pragma once
// The advice added to explained arms: the cause code settled, the command that
// repairs the state, who is expected to heal it, the arm it waits on, and the
// finished line. Failing ticks whose cause is still open are classified, a
// flight held by a process that is gone is recognised, and an installed build
// that does not come from the main checkout is noticed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "loops/stuck_work/stuck_work.h"
#include "loops/tick_ledger/arms.h"
#include "loops/tick_ledger/explain.h"
#include "loops/tick_ledger/journal_read.h"

namespace jiv::arm_repair {

/// True when the source pin says the installed build came from a linked
/// worktree or a divergent checkout; false without text or for text that is not JSON.
bool install_off_main(const std::optional<std::string>& source_pin);

/// A claim held by a dead holder, as the stuck-work report found it.
struct HeldClaim {
  std::string key;
  std::string holder;
  std::optional<std::filesystem::path> repo_root;
};

/// The live facts one repair pass reads once.
struct RepairFacts {
  std::vector<HeldClaim> holders;  ///< the dead-holder findings, in their order
  bool off_main = false;           ///< the installed build is not from the main checkout
  /// True when the process is gone (0 or below, no such process, or a zombie).
  std::function<bool(std::int32_t)> pid_gone;

  /// The facts of the stuck-work findings, the installed source pin and the pid probe.
  static RepairFacts live(const std::vector<stuck_work::Finding>& findings);
};

/// A single-flight hold whose holder's process is gone.
struct HeldFlight {
  std::string repair;     ///< the command that releases it
  std::uint64_t held_s;   ///< how long it has been held, over 300 s
};

/// The dead flight holder a "held" tick names, when its every check passes.
std::optional<HeldFlight> held_flight(const tick_ledger::ArmStatus& status, const RepairFacts& facts);

/// Settles cause, repair, heal, upstream and line of every observed arm that
/// needs it, then points each broken arm whose upstream is broken at that upstream.
void annotate(std::vector<tick_ledger::ArmStatus>& statuses, const RepairFacts& facts);

/// `explain_inner`, then `annotate` with the live facts of the working
/// directory's stuck work (none when it cannot be collected).
void explain(std::vector<tick_ledger::ArmStatus>& statuses, const tick_ledger::DaemonLiveness& daemon,
             const tick_ledger::TickTrace& trace);

}  // namespace jiv::arm_repair
