#pragma once
// The daemon's `agent.spawn`: the name, the working directory and the spawn
// provenance checked, then the request routed to its headless lane.

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"

namespace jiv::lanes {

/// Answers one `agent.spawn` request (blocking; runs on the daemon's blocking pool).
protocol::Response handle_spawn(const daemon::Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::lanes
