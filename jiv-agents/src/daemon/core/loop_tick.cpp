#include "daemon/core/loop_tick.h"

#include <algorithm>

#include "base/text/text.h"
#include "os/env/env.h"
#include "spawn/gate/spawn_gate.h"

namespace jiv::daemon {

std::chrono::milliseconds loop_tick() {
  constexpr std::chrono::milliseconds kTick{5000};
  // The operator-only case of the spawn gate's bypass: an agent runs with the
  // operator's environment, and a tick it could set would pace the fleet arms.
  if (spawn_gate_admission::gate_agent_origin()) return kTick;
  auto v = env::var("JIV_TEST_DAEMON_TICK_MS");
  auto ms = v ? text::parse_decimal<uint64_t>(*v) : std::nullopt;
  if (!ms || *ms == 0) return kTick;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*ms, kTick.count())));
}

}  // namespace jiv::daemon
