#pragma once
// The agent methods of supervisor.sock: one handler per verb, each answering
// exactly one Response for the request's id.

#include "daemon/context.h"
#include "protocol.h"

namespace jiv::daemon {

/// Answers one "agent." request (blocking; the connection server runs it on the blocking pool).
protocol::Response dispatch_agent(const Ctx& ctx, const protocol::Request& req);

/// The "agent.status" document: the daemon's identity and the registry's counts by status.
protocol::Response handle_status(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon
