// The Codex thread road of an ask: the message goes to the thread's actor as a
// turn (or a steer of the turn in flight), and the turn's receipt is the reply.

#include <exception>
#include <future>

#include "daemon/lane_ask/internal/routes.h"
#include "daemon/lane_ask/thread_resume.h"
#include "daemon/lanes/thread_requests.h"

namespace jiv::lane_ask::internal {

namespace {

using protocol::ErrorCode;
using protocol::Response;

// The actor answers the acceptance within its own request bounds (a turn start,
// or a refused steer's wait for its turn and the new start); this only keeps a
// lost slot from holding the connection for ever.
constexpr std::chrono::minutes kAcceptWait{5};

daemon::Json session_of(const state::RegistryEntry& row) {
  return row.harness_session_id ? daemon::Json(*row.harness_session_id) : daemon::Json(nullptr);
}

}  // namespace

Response ask_codex_thread(const daemon::Ctx& ctx, uint64_t id, const state::RegistryEntry& row,
                          const std::string& message) {
  auto actor = ensure_codex_thread_handle(ctx, row);
  if (!actor) return Response::err(id, ErrorCode::invalid_status, actor.error());

  lanes::AcceptSlot accept;
  auto accepted = accept.get_future();
  auto done = (*actor)->submit_with_accept(message, std::move(accept));
  if (!done) return Response::err(id, ErrorCode::invalid_status, done.error());
  if (accepted.wait_for(kAcceptWait) != std::future_status::ready)
    return Response::err(id, ErrorCode::invalid_status, lanes::kActorGone);
  try {
    auto turn = accepted.get();
    if (!turn) return Response::err(id, ErrorCode::invalid_status, turn.error());
  } catch (const std::future_error&) {
    return Response::err(id, ErrorCode::invalid_status, lanes::kActorGone);
  }

  auto wait = lanes::wait_turn(*done, lanes::ask_wait());
  daemon::Json out = daemon::Json::object();
  switch (wait.kind) {
    case lanes::TurnWait::Kind::Receipt:
      out["reply"] = wait.receipt.text;
      out["backend"] = "codex-thread";
      out["turn_id"] = wait.receipt.turn_id;
      out["status"] = wait.receipt.status;
      out["harness_session_id"] = session_of(row);
      return Response::ok(id, std::move(out));
    case lanes::TurnWait::Kind::Error:
      return Response::err(id, ErrorCode::internal, wait.error);
    case lanes::TurnWait::Kind::Closed:
      return Response::err(id, ErrorCode::internal, lanes::kActorGone);
    case lanes::TurnWait::Kind::TimedOut:
      break;
  }
  auto turn = (*actor)->current_turn_id();
  out["reply"] = nullptr;
  out["backend"] = "codex-thread";
  out["turn_id"] = turn ? daemon::Json(*turn) : daemon::Json(nullptr);
  out["status"] = "in_flight";
  out["harness_session_id"] = session_of(row);
  return Response::ok(id, std::move(out));
}

}  // namespace jiv::lane_ask::internal
