#pragma once
// The probes a production merge decision is given, with the checks read
// through the PR status door.

#include "merge/authorized_merge/probes.h"

namespace jiv::authorized_merge::door {

/// The production probe set, its checks read through the PR status door's
/// "status-read".
Probes production_probes();

}  // namespace jiv::authorized_merge::door
