#pragma once
// The agent.stop verb: one registry row resolved, the lane that hosts its agent
// asked to end it, and the row marked exited only after that end is confirmed.

#include "protocol/wire/protocol.h"

namespace jiv::daemon {

struct Ctx;

/// Answers one agent.stop request; every outcome, refusals included, is the answer.
protocol::Response stop_body(const Ctx& ctx, const protocol::Request& req);

/// `stop_body`, then the release of the stopped session's claims into its answer.
protocol::Response handle_stop(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon
