#pragma once
// The agent methods of supervisor.sock: one handler per verb, each answering
// exactly one Response for the request's id.

#include <optional>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

/// Answers one "agent." request (blocking; the connection server runs it on the blocking pool).
protocol::Response dispatch_agent(const Ctx& ctx, const protocol::Request& req);

/// Answers an "agent." request at once when its answer needs no blocking work
/// (status and list from a fresh registry cache), so the connection's own
/// thread can answer it; nothing when it must go to the blocking pool through
/// `dispatch_agent`. Any answer given is the one `dispatch_agent` would give.
std::optional<protocol::Response> dispatch_agent_quick(const Ctx& ctx, const protocol::Request& req);

/// The "agent.status" document: the daemon's identity and the registry's counts by status.
protocol::Response handle_status(const Ctx& ctx, const protocol::Request& req);

/// The "agent.status" answer built from an already loaded registry.
protocol::Response status_of(const Ctx& ctx, const protocol::Request& req, const state::Registry& registry);

}  // namespace jiv::daemon
