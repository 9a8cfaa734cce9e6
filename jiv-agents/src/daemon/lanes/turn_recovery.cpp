#include "daemon/lanes/turn_recovery.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "base/time_text/time_text.h"
#include "daemon/lanes/thread_row_status.h"

namespace jiv::lanes {

std::string recovery_stopped_reason(uint32_t failures) {
  return "codex turn failed " + std::to_string(failures) +
         " times in a row; its recovery was stopped and the thread waits for a new message";
}

ThreadCallbacks bounded_thread_callbacks(const daemon::Ctx& ctx, const std::string& name, const std::string& thread_id,
                                         const std::shared_ptr<TurnRecovery>& recovery, uint32_t max_failures) {
  const auto registry = ctx.home.registry_json();
  const auto emitter = ctx.emitter;
  const bool notify_on_blocked = ctx.options.notify_on_blocked;
  const bool notify_on_done = ctx.options.notify_on_done;
  auto inner_done = codex_thread_on_done(emitter, registry, name, thread_id);

  // Every report of this thread, the blocked one included, takes its number from one counter.
  OnStatus on_status = [=](ThreadTurnPhase phase) {
    codex_thread_on_status(emitter, registry, name, thread_id, recovery->next_seq.fetch_add(1), notify_on_blocked,
                           notify_on_done)(phase);
  };

  OnDone on_done = [=](const TurnReceipt& receipt) {
    inner_done(receipt);
    uint32_t failures = 0;
    {
      std::lock_guard<std::mutex> lock(recovery->mu);
      if (!receipt.failed()) {
        recovery->failures = 0;
        return;
      }
      failures = ++recovery->failures;
      if (failures < max_failures) return;
      recovery->failures = 0;
    }
    std::weak_ptr<CodexThreadActor> actor = recovery->actor;
    // Called on the actor's own thread, which the interrupt must not wait on.
    try {
      std::thread([=] {
        if (auto a = actor.lock()) (void)a->interrupt();
        // Numbered after the interrupt, so it outranks the working report the
        // failed turn raised on its way to the retry.
        state::InsideLegReport blocked;
        blocked.state = state::InsideLegState::Blocked;
        blocked.seq = recovery->next_seq.fetch_add(1);
        blocked.reason = recovery_stopped_reason(failures);
        blocked.received_at = time_text::now_rfc3339_like();
        write_thread_inside_leg(blocked, name, thread_id, emitter, registry, notify_on_blocked, notify_on_done);
      }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "jiv-agents-daemon: codex turn recovery stop skipped for %s: %s\n", name.c_str(), e.what());
    }
  };
  return ThreadCallbacks{std::move(on_done), std::move(on_status)};
}

}  // namespace jiv::lanes
