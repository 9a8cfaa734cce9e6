#pragma once
// "agent.watch": the cheap registry poll. The caller sends back the version
// token it was last given; an unchanged registry costs one change-stamp read.

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"

namespace jiv::daemon {

/// Answers {"version", "doc"}: doc null when params `since` equals the current
/// token, the whole registry document otherwise, {"agents": []} under a null
/// version when no registry exists (blocking; runs on the blocking pool).
protocol::Response handle_watch(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon
