// Where this area meets the thread lane's spawn handler.

#include "daemon/lane_ask/internal/routes.h"
#include "daemon/lanes/spawn_handler.h"

namespace jiv::lane_ask::internal {

protocol::Response first_contact_spawn(const daemon::Ctx& ctx, const protocol::Request& spawn) {
  return lanes::handle_spawn(ctx, spawn);
}

}  // namespace jiv::lane_ask::internal
