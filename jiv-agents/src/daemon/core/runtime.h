#pragma once
// The body of jiv-agents-daemon: start-up (registry check, lock and socket), the
// connection server, and the main loop over new connections, SIGTERM and a
// 5-second tick that ends on SIGTERM, a lost socket, idleness or binary drift.
// The async runtime stays inside runtime.cpp.

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "home/paths/paths.h"

namespace jiv::daemon {

/// Most connections that may wait for their frame at once; past it the one that
/// has waited longest is closed. Every connection is accepted.
inline constexpr size_t kMaxConnections = 512;

/// Runs the daemon for `home` until one of its four exits (or another daemon
/// already serves the home); then gives the remaining work up to 5 s.
Result<void, DaemonError> run(paths::AgentsHome home, DaemonOptions options);

}  // namespace jiv::daemon
