/*
 * Hands the context's event journal path to the sweep, naming no host.
 */
#include "daemon/reap/reap_arm.h"

#include "fleet/orphan_reap/orphan_reap.h"

namespace jiv::orphan_reap::arm {

void run_arm(const daemon::Ctx& ctx) { orphan_reap::sweep(ctx.home.events_jsonl()); }

}  // namespace jiv::orphan_reap::arm
