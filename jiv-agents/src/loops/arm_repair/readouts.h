#pragma once
// The arm readouts the status verb, the lead check-in and the daemon's arm watch
// share: the statuses and trace of the live journals, the arms that need
// attention, the ones overdue past a threshold, and the control plane's
// attention lines.

#include <cstdint>
#include <string>
#include <vector>

#include "home/paths/paths.h"
#include "loops/stuck_work/stuck_work.h"
#include "loops/tick_ledger/arms.h"
#include "loops/tick_ledger/journal_read.h"

namespace jiv::arm_repair {

/// The statuses of every arm and the tick trace, as read now.
struct ArmsReadout {
  std::vector<tick_ledger::ArmStatus> arms;
  tick_ledger::TickTrace trace;
};

/// The statuses (starvation marked) and the live trace of the home's journals.
ArmsReadout arms_readout(const paths::AgentsHome& home);

/// Copies of the statuses that need attention, in input order.
std::vector<tick_ledger::ArmStatus> arms_attention(const std::vector<tick_ledger::ArmStatus>& statuses);

/// The statuses failing or stale for at least `threshold_s` seconds, or with a
/// cadence and never observed, in input order; the arm watch itself never is.
std::vector<const tick_ledger::ArmStatus*> overdue_arms(const std::vector<tick_ledger::ArmStatus>& statuses,
                                                         std::uint64_t threshold_s);

/// The control plane's lines for the lead check-in: a summary of the arms paused
/// on purpose, then each overdue arm's line, then each stuck-work finding.
std::vector<std::string> control_plane_attention(const std::vector<tick_ledger::ArmStatus>& statuses,
                                                 const tick_ledger::TickTrace& trace, std::uint64_t threshold_s,
                                                 const std::vector<stuck_work::Finding>& findings);

}  // namespace jiv::arm_repair
