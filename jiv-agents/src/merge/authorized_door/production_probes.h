#pragma once
// The probes a production merge decision is given: the standalone operations
// of `RealProbes`, and the gate probes and the checks reading whose homes lie
// above the decision's own area.

#include "merge/authorized_merge/probes.h"

namespace jiv::authorized_merge::door {

/// Every operation filled: the base lineage and merge result probes with the
/// 30-second command runner, the checks read through the PR status door's
/// "status-read", the dispatch-hold probe, and `RealProbes` for the rest.
Probes production_probes();

}  // namespace jiv::authorized_merge::door
