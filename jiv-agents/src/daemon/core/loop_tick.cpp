#include "daemon/core/loop_tick.h"

#include <algorithm>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::daemon {

std::chrono::milliseconds loop_tick() {
  constexpr std::chrono::milliseconds kTick{5000};
  // A test switch, so the operator's alone: an agent runs with the operator's
  // environment, and a tick it could set would pace the fleet's arms.
  auto v = env::operator_switch("JIV_TEST_DAEMON_TICK_MS");
  auto ms = v ? text::parse_decimal<uint64_t>(*v) : std::nullopt;
  if (!ms || *ms == 0) return kTick;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*ms, kTick.count())));
}

}  // namespace jiv::daemon
