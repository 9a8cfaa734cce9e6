#pragma once
// The orphan reap as one of the daemon's fleet arms.

#include "daemon/context/context.h"

namespace jiv::orphan_reap::arm {

/// One sweep of orphaned test binaries, journaled on the context's agents home.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::orphan_reap::arm
