/*
 * Supplies the daemon with the operations it uses to find, re-attach, interrupt, shut down and
 * drop the actor of a thread agent. Apart from re-attaching, which may open a new connection, they
 * work on whatever actor the context's thread table holds under the agent's name. Shutdown leaves
 * the table entry in place, so dropping it is a separate step that follows.
 */
#include "daemon/lane_ask/thread_ops.h"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "daemon/lane_ask/thread_resume.h"
#include "daemon/lanes/thread_actors.h"
#include "daemon/probes/codex_thread_end.h"

namespace jiv::lane_ask {

namespace {

using daemon::InterruptAnswer;

// Null stands for both a context without a thread table and a name without an actor, so callers
// need one test for the two.
ActorPtr hosted_actor(const daemon::Ctx& ctx, const std::string& name) {
  return ctx.thread_actors ? ctx.thread_actors->find(name) : nullptr;
}

// The actor's interrupt has no limit of its own: it runs on a thread of its own
// and the caller waits at most `limit` for its outcome.
InterruptAnswer interrupt_within(const ActorPtr& actor, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<std::promise<Result<lanes::InterruptOutcome, std::string>>>();
  auto outcome = slot->get_future();
  try {
    // The thread holds its own shares of the actor and the promise, so both stay valid when the
    // caller stops waiting and the outcome arrives late.
    std::thread([actor, slot] { slot->set_value(actor->interrupt()); }).detach();
  } catch (const std::system_error&) {
    // If no thread can be started, the interrupt was never sent, and the caller is told the same
    // as after a timeout.
    return {InterruptAnswer::Kind::no_answer, {}};
  }
  if (outcome.wait_for(limit) != std::future_status::ready) return {InterruptAnswer::Kind::no_answer, {}};
  auto got = outcome.get();
  if (!got) return {InterruptAnswer::Kind::actor_gone, {}};
  switch (got->kind) {
    case lanes::InterruptOutcome::Kind::NoTurn:
      return {InterruptAnswer::Kind::no_turn, {}};
    case lanes::InterruptOutcome::Kind::StillRunning:
      return {InterruptAnswer::Kind::still_running, {}};
    case lanes::InterruptOutcome::Kind::Ended:
      break;
  }
  // Only `Ended` gets here. The receipt's status is passed on when there is one, and otherwise the
  // text is "interrupted".
  return {InterruptAnswer::Kind::interrupted, got->receipt ? got->receipt->status : std::string("interrupted")};
}

}  // namespace

void install_codex_thread_ops() {
  daemon::CodexThreadOps ops;
  ops.hosted = [](const daemon::Ctx& ctx, const std::string& name) { return hosted_actor(ctx, name) != nullptr; };
  ops.ensure = [](const daemon::Ctx& ctx, const state::RegistryEntry& row) -> Result<void, std::string> {
    // The handle is let go here, since only success or the refusal text is reported. The actor
    // stays reachable through the thread table.
    auto actor = ensure_codex_thread_handle(ctx, row);
    if (!actor) return Err(actor.error());
    return {};
  };
  ops.interrupt = [](const daemon::Ctx& ctx, const std::string& name, std::chrono::milliseconds limit) {
    auto actor = hosted_actor(ctx, name);
    if (!actor) return InterruptAnswer{InterruptAnswer::Kind::actor_gone, {}};
    return interrupt_within(actor, limit);
  };
  ops.shutdown = [](const daemon::Ctx& ctx, const std::string& name) {
    // A lost acknowledgement is no error: the actor is dropped next either way.
    if (auto actor = hosted_actor(ctx, name)) (void)actor->shutdown();
  };
  ops.remove = [](const daemon::Ctx& ctx, const std::string& name) {
    if (ctx.thread_actors) (void)ctx.thread_actors->remove(name);
  };
  daemon::install_codex_thread_ops(std::move(ops));
}

}  // namespace jiv::lane_ask
