/*
 * Each scope puts its function into one slot of the process-wide test state and its destructor
 * empties that slot. The earlier value is not restored, so scopes of one kind must not nest.
 */
#include "backlog/dispatch/testing/seams.h"

#include "backlog/dispatch/internal/process_state.h"

namespace jiv::backlog::advance_dispatch::testing {

SpawnScope::SpawnScope(std::function<Result<Spawned, advance::SpawnFailure>(const SpawnRequest&)> spawn) {
  internal::test_seams().spawn = std::move(spawn);
}
SpawnScope::~SpawnScope() { internal::test_seams().spawn = nullptr; }

RouteScope::RouteScope(std::function<quota_route::AutonomousRoute(const std::string&)> route) {
  internal::test_seams().route = std::move(route);
}
RouteScope::~RouteScope() { internal::test_seams().route = nullptr; }

}  // namespace jiv::backlog::advance_dispatch::testing
