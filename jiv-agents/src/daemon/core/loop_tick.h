#pragma once
// The period of the daemon's main loop.

#include <chrono>

namespace jiv::daemon {

/// 5 s, or the shorter JIV_TEST_DAEMON_TICK_MS (whole milliseconds above zero) when
/// the operator started the daemon, so the tests of what a tick decides wait for
/// ticks rather than for seconds; a daemon an agent's command started never takes it.
std::chrono::milliseconds loop_tick();

}  // namespace jiv::daemon
