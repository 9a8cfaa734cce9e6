#pragma once
// The daemon's "agent.rename": a new registry label for one agent, through the
// plain registry rename (stale holders displaced, live holders refuse).

#include "daemon/context/context.h"
#include "home/paths/paths.h"
#include "protocol/wire/protocol.h"

namespace jiv::daemon::rename_handler {

/// Answers one rename request on the agents home's registry.
protocol::Response respond(const paths::AgentsHome& home, const protocol::Request& req);

/// The method table's handler: `respond` on the context's agents home.
protocol::Response handle_rename(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon::rename_handler
