#include "daemon/reconcile/startup.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "base/text/text.h"
#include "daemon/reconcile/store_socket_sweep.h"
#include "journal/event_store/append.h"
#include "os/env/env.h"

namespace jiv::reconcile {

namespace {
using Json = json_text::Json;
}

std::optional<uint64_t> startup_delay_ms(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return text::parse_decimal<uint64_t>(*value);
}

StartupStages live_startup_stages(const paths::AgentsHome& home, const daemon::Emitter& emitter,
                                  std::function<void()> boot_revival) {
  StartupStages s;
  s.keeper_sweep = [home, emitter]() { return keeper_registry_sweep(home, emitter); };
  s.store_sweep = [home, emitter]() { return store_socket_sweep(home, emitter); };
  s.boot_revival = std::move(boot_revival);
  // At start-up the daemon holds no Codex thread it could lose: every thread row counts as held.
  s.reconcile = [home, emitter]() {
    return run_reconcile_sweep(
        home, emitter, [](const state::RegistryEntry&) { return true; }, false);
  };
  s.sleep_ms = [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return s;
}

void run_startup_reconcile(const daemon::Emitter& em, const StartupStages& st) {
  if (auto ms = startup_delay_ms(env::var("JIV_AGENTS_STARTUP_RECONCILE_DELAY_MS"))) st.sleep_ms(*ms);
  if (env::operator_switch("JIV_AGENTS_FAIL_STARTUP_RECONCILE")) {
    em.emit("startup_reconcile_failed",
            Json{{"error", "forced startup-reconcile failure (JIV_AGENTS_FAIL_STARTUP_RECONCILE)"}});
    return;
  }
  try {
    {
      // The sweeps journal one event per socket or lock they handle: all of
      // them, and the summary, go in one commit.
      event_store::AppendBatch batch;
      auto keeper = st.keeper_sweep();
      if (!keeper) {
        em.emit("keeper_sweep_failed", Json{{"error", keeper.error()}});
      } else {
        auto [store_unlinked, locks_unlinked] = st.store_sweep();
        Json d = Json::object();
        d["sockets"] = keeper->sockets;
        d["rebound"] = keeper->rebound.size();
        d["dead"] = keeper->dead.size();
        d["wedged"] = keeper->wedged.size();
        d["superseded"] = keeper->superseded.size();
        d["store_unlinked"] = store_unlinked;
        d["store_locks_unlinked"] = locks_unlinked;
        em.emit("keeper_sweep_done", d);
      }
    }
    st.boot_revival();
    // The pass's own batch joins this one, so its outcome goes in the same commit.
    event_store::AppendBatch batch;
    auto pass = st.reconcile();
    if (pass)
      em.emit("startup_reconcile_done",
              Json{{"updated", pass->outcome.updated.size()}, {"deferred", pass->outcome.remaining_count}});
    else
      em.emit("startup_reconcile_failed", Json{{"error", pass.error()}});
  } catch (const std::exception&) {
    // The daemon keeps serving what the registry last recorded.
    em.emit("startup_reconcile_failed",
            Json{{"error", "startup reconcile sweep panicked; serving last-recorded status"}});
  }
}

void start_startup_reconcile(const paths::AgentsHome& home, const daemon::Emitter& emitter,
                             std::function<void()> boot_revival) {
  try {
    std::thread([home, emitter, boot_revival = std::move(boot_revival)]() {
      run_startup_reconcile(emitter, live_startup_stages(home, emitter, boot_revival));
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "jiv-agents-daemon: startup reconcile skipped: %s\n", e.what());
  }
}

}  // namespace jiv::reconcile
