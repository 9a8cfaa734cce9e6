// Where this area meets the thread lane's row callbacks and spawn handler.

#include "daemon/lane_ask/internal/callbacks.h"
#include "daemon/lane_ask/internal/routes.h"

namespace jiv::lane_ask::internal {

// The row writers of a thread's turns belong to the thread lane; until they are
// filed there a resumed actor reports to no one and its turns still reach their waiters.
ThreadCallbacks thread_callbacks(const daemon::Ctx&, const std::string&, const std::string&, uint64_t) {
  return ThreadCallbacks{[](const lanes::TurnReceipt&) {}, [](lanes::ThreadTurnPhase) {}};
}

protocol::Response first_contact_spawn(const daemon::Ctx&, const protocol::Request& spawn) {
  return protocol::Response::err(
      spawn.id, protocol::ErrorCode::internal,
      "agent.spawn: not built into this jiv-agents-daemon yet (it needs the headless agent lanes)");
}

}  // namespace jiv::lane_ask::internal
