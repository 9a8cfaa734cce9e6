/*
 * Starts a Codex review for a request and answers with the ids of the review's turn and thread.
 * Control goes through three stages: the parameters are checked, the registry row is found and
 * must be a hosted thread, and then the row's actor runs the review. The order decides which error
 * the caller sees, so a bad parameter is reported even when the registry cannot be read. The
 * review runs on a detached thread and reaches the handler through a shared promise, which lets
 * the handler stop waiting without stopping the review.
 */
#include "daemon/lane_ask/review_start.h"

#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/thread_resume.h"
#include "daemon/thread_row/thread_identity.h"
#include "drivers/codex/codex_review.h"

namespace jiv::lane_ask {

using protocol::ErrorCode;
using protocol::Response;
using Json = daemon::Json;

namespace {

// The parameter as given, when it is a string holding something other than white space.
std::optional<std::string> given(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // Trimming serves only the blank test. The text is returned as it came, so " cl " is later
  // looked up with its spaces and matches no row named "cl".
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

using ReviewOutcome = Result<codex_inject::ReviewResult, std::string>;

}  // namespace

Response internal::handle_review_start_within(const daemon::Ctx& ctx, const protocol::Request& req,
                                              std::chrono::milliseconds wait) {
  auto thread_id = given(req.params, "thread_id");
  if (!thread_id) return Response::err(req.id, ErrorCode::invalid_params, "missing `thread_id`");
  auto target_text = given(req.params, "target");
  if (!target_text) return Response::err(req.id, ErrorCode::invalid_params, "missing `target`");
  auto target = codex_inject::parse_review_target(*target_text);
  if (!target) return Response::err(req.id, ErrorCode::invalid_params, "invalid review target");
  // A delivery that is missing or not a string counts as inline, so `3` passes. A string must
  // match exactly, so "Detached" is refused.
  bool detached = false;
  if (req.params.is_object()) {
    auto it = req.params.find("delivery");
    if (it != req.params.end() && it->is_string()) {
      if (*it == "detached") detached = true;
      else if (*it != "inline")
        return Response::err(req.id, ErrorCode::invalid_params, "delivery must be inline or detached");
    }
  }

  auto registry = daemon::load_registry_offloaded(ctx.home.registry_json());
  if (!registry) return daemon::registry_read_failed(req.id, registry.error());
  const auto* found = registry->find_name_or_full_session_id(*thread_id);
  if (!found) return Response::err(req.id, ErrorCode::agent_not_found, "Codex thread " + *thread_id + " not found");
  const state::RegistryEntry row = *found;
  if (!thread_row::is_codex_thread_entry(row)) {
    // A row with a `mux` gets its own answer because the session and pane id are known here and
    // can be put into the command to run, as in `work:7`.
    if (row.mux) {
      return Response::err(req.id, ErrorCode::invalid_status,
                           "agent " + row.name +
                               " is a pane worker; review reaches no pane. Review a hosted thread (`--substrate "
                               "thread`), or kill the pane: `jiv mux pane kill " +
                               row.mux->session + ":" + std::to_string(row.mux->pane_id) + "`.");
    }
    return Response::err(req.id, ErrorCode::invalid_status, "agent " + row.name + " is not a hosted Codex thread");
  }
  auto actor = ensure_codex_thread_handle(ctx, row);
  if (!actor) return Response::err(req.id, ErrorCode::invalid_status, actor.error());

  // The actor's review has no bound of its own; the wait here has one, and a
  // review that outlives it is left to finish on the actor's thread.
  auto slot = std::make_shared<std::promise<ReviewOutcome>>();
  auto reply = slot->get_future();
  // The thread may outlive this call, so it owns all it uses: a share of the promise, a share of
  // the actor, and the parsed target. Capturing `ctx`, `req` or a local by reference would leave
  // it dangling after a timeout. `mutable` is what allows the target to be moved out.
  std::thread([slot, held = *actor, t = std::move(*target), detached]() mutable {
    slot->set_value(held->review(std::move(t), detached));
  }).detach();
  if (reply.wait_for(wait) != std::future_status::ready) {
    // The cast drops fractions, so a wait of 1500 ms is reported as "1s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return Response::err(req.id, ErrorCode::internal, "review start timed out after " + std::to_string(secs) + "s");
  }
  auto outcome = reply.get();
  if (!outcome) return Response::err(req.id, ErrorCode::invalid_status, outcome.error());
  Json out = Json::object();
  out["turn_id"] = outcome->turn_id;
  out["review_thread_id"] = outcome->review_thread_id;
  // This is the session id of the agent's own row, not the review's thread, and it is null when
  // the row has none.
  out["harness_session_id"] = row.harness_session_id ? Json(*row.harness_session_id) : Json(nullptr);
  return Response::ok(req.id, std::move(out));
}

Response handle_review_start(const daemon::Ctx& ctx, const protocol::Request& req) {
  return internal::handle_review_start_within(ctx, req, kReviewStartWait);
}

}  // namespace jiv::lane_ask
