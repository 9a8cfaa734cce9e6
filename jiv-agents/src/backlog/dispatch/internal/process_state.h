#pragma once
// The dispatch area's process-wide state, each item with why it is kept.

#include <functional>

#include "backlog/dispatch/dispatch.h"

namespace jiv::backlog::advance_dispatch::internal {

/// Set only by test builds (testing/): a launch and a route answered in place of
/// the real ones, so the engine's dispatch road can be driven end to end.
struct TestSeams {
  std::function<Result<Spawned, advance::SpawnFailure>(const SpawnRequest&)> spawn;
  std::function<quota_route::AutonomousRoute(const std::string& provider)> route;
};
TestSeams& test_seams();

}  // namespace jiv::backlog::advance_dispatch::internal
