// The switchboard's Codex lane: the turn goes to the row's thread actor, and the
// answer waits only for the thread to accept it and name its turn.

#include <future>

#include <nlohmann/json.hpp>

#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/thread_resume.h"
#include "daemon/lanes/codex_thread_actor.h"
#include "daemon/switchboard/internal/request_state.h"
#include "daemon/switchboard/switchboard.h"
#include "registry/state/registry_store.h"

namespace jiv::daemon {

using protocol::Response;

namespace {

Response not_delivered(uint64_t id, const std::string& reason) {
  return Response::ok(id, json_obj({{"delivered", false}, {"reason", reason}}));
}

// Whether the row the turn was addressed to is still in the registry as the
// same agent. Asked again just before the turn is queued, so a removal that
// landed while the actor was being reached refuses the turn instead of letting
// it into a session nobody is registered for any more.
bool still_addressed(const Ctx& ctx, const state::RegistryEntry& row, const Json& identity) {
  auto registry = load_registry_cached(ctx.home.registry_json());
  if (!registry || !*registry) return false;
  const auto* now = (*registry)->find(row.name);
  return now && switchboard_identity_matches(*now, identity);
}

// Queues the turn while no registry write can land: the check and the queueing
// happen before a removal or after it, never around it.
Result<lanes::DoneReply, std::string> queue_if_addressed(const Ctx& ctx, lanes::CodexThreadActor& actor,
                                            const state::RegistryEntry& row, const Json& identity,
                                            const std::string& body, lanes::AcceptSlot accept) {
  auto held = registry_store::hold_writes(ctx.home.registry_json());
  if (!held) return Err("registry write lock unavailable: " + held.error().message());
  if (!still_addressed(ctx, row, identity)) return Err(std::string("recipient-identity-changed"));
  return actor.submit_with_accept(body, std::move(accept));
}

}  // namespace

Response deliver_to_codex_thread(const Ctx& ctx, const protocol::Request& req, const state::RegistryEntry& row,
                                 const std::string& from, const std::string& body, uint64_t timeout_ms,
                                 const Json& recipient_identity) {
  auto actor = lane_ask::ensure_codex_thread_handle(ctx, row);
  if (!actor) return not_delivered(req.id, "codex thread unavailable: " + actor.error());
  lanes::AcceptSlot accept;
  auto accepted = accept.get_future();
  // The turn's receipt is not awaited: the answer carries no reply.
  auto queued = queue_if_addressed(ctx, **actor, row, recipient_identity, body, std::move(accept));
  if (!queued) return not_delivered(req.id, queued.error());

  std::string reason;
  std::optional<std::string> turn_id;
  const auto deadline = internal::deadline_after(std::chrono::milliseconds(
      timeout_ms > static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 2)
          ? std::chrono::milliseconds::max().count() / 2
          : static_cast<int64_t>(timeout_ms)));
  const bool ready = deadline ? accepted.wait_until(*deadline) == std::future_status::ready
                              : (accepted.wait(), true);
  if (!ready) {
    reason = "turn acceptance timed out";
  } else {
    try {
      auto got = accepted.get();
      if (got) turn_id = std::move(*got);
      else reason = got.error();
    } catch (const std::future_error&) {
      reason = "codex thread actor dropped the acceptance";
    }
  }

  Json d = json_obj({{"name", row.name}, {"from_name", from}, {"provider", "codex"}, {"transport", "switchboard"}});
  if (turn_id) {
    d["turn_id"] = *turn_id;
    ctx.emitter.emit("agent_deliver_injected", d);
    return Response::ok(req.id, json_obj({{"delivered", true},
                                          {"identity_verified", true},
                                          {"transport", "switchboard"},
                                          {"turn_id", *turn_id},
                                          {"reply", nullptr}}));
  }
  d["reason"] = reason;
  ctx.emitter.emit("agent_deliver_demoted", d);
  return not_delivered(req.id, reason);
}

}  // namespace jiv::daemon
