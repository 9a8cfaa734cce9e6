// Where this area meets the thread lane's row callbacks and spawn handler.

#include "daemon/lane_ask/internal/callbacks.h"
#include "daemon/lane_ask/internal/routes.h"
#include "daemon/lanes/thread_row_status.h"

namespace jiv::lane_ask::internal {

ThreadCallbacks thread_callbacks(const daemon::Ctx& ctx, const std::string& name, const std::string& thread_id,
                                 uint64_t next_seq) {
  const auto registry = ctx.home.registry_json();
  return ThreadCallbacks{
      lanes::codex_thread_on_done(ctx.emitter, registry, name, thread_id),
      lanes::codex_thread_on_status(ctx.emitter, registry, name, thread_id, next_seq, ctx.options.notify_on_blocked,
                                    ctx.options.notify_on_done)};
}

protocol::Response first_contact_spawn(const daemon::Ctx&, const protocol::Request& spawn) {
  return protocol::Response::err(
      spawn.id, protocol::ErrorCode::internal,
      "agent.spawn: not built into this jiv-agents-daemon yet (it needs the headless agent lanes)");
}

}  // namespace jiv::lane_ask::internal
