#include "daemon/reap/reap_arm.h"

#include "daemon/reap/orphan_reap.h"

namespace jiv::orphan_reap {

void run_arm(const daemon::Ctx& ctx) { sweep(ctx.home.events_jsonl()); }

}  // namespace jiv::orphan_reap
