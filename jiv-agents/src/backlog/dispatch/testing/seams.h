#pragma once
// Test seams of the dispatch: a launch and a quota route answered by the test,
// for one scope each.

#include <functional>

#include "backlog/dispatch/dispatch.h"

namespace jiv::backlog::advance_dispatch::testing {

/// For one scope: `spawn_worker` answers through `spawn`.
class SpawnScope {
 public:
  explicit SpawnScope(std::function<Result<Spawned, advance::SpawnFailure>(const SpawnRequest&)> spawn);
  ~SpawnScope();
  SpawnScope(const SpawnScope&) = delete;
  SpawnScope& operator=(const SpawnScope&) = delete;
};

/// For one scope: `select_autonomous_route` answers through `route`.
class RouteScope {
 public:
  explicit RouteScope(std::function<quota_route::AutonomousRoute(const std::string& provider)> route);
  ~RouteScope();
  RouteScope(const RouteScope&) = delete;
  RouteScope& operator=(const RouteScope&) = delete;
};

}  // namespace jiv::backlog::advance_dispatch::testing
