#pragma once
// The daemon's answer to `agent.review-start`: a Codex agent hosted as an
// app-server thread starts a code review of a target, and the answer names the
// review's turn and thread. Pane workers and other rows are refused with what
// to do instead.

#include <chrono>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"

namespace jiv::lane_ask {

/// How long the handler waits for the actor's review reply; past it the
/// request is answered and the actor left to finish on its own.
inline constexpr std::chrono::seconds kReviewStartWait{120};

/// Answers one `agent.review-start` request.
protocol::Response handle_review_start(const daemon::Ctx& ctx, const protocol::Request& req);

namespace internal {
/// `handle_review_start` with its own bound on the actor's reply.
protocol::Response handle_review_start_within(const daemon::Ctx& ctx, const protocol::Request& req,
                                              std::chrono::milliseconds wait);
}  // namespace internal

}  // namespace jiv::lane_ask
