#include "daemon/arms/worker_wake_arm.h"

#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "home/paths/paths.h"
#include "loops/wake/worker_wake.h"

namespace jiv::worker_wake_arm {

void run_with(const paths::AgentsHome& home, const Pass& pass) {
  auto r = pass(home.path());
  const auto interval = static_cast<std::uint64_t>(kPeriod.count());
  if (r)
    daemon_arms::journal_tick(home, "worker_wake", *r, std::nullopt, std::nullopt, interval);
  else
    daemon_arms::journal_tick(home, "worker_wake", 0, std::string("unreadable"), r.error(), interval);
}

void run_arm(const daemon::Ctx& ctx) {
  run_with(ctx.home, [](const std::filesystem::path& home) { return worker_wake::run_pass(home, false); });
}

}  // namespace jiv::worker_wake_arm
