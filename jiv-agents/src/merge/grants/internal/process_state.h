#pragma once
// The grant code's process-wide state.

#include <chrono>
#include <optional>

namespace jiv::merge_grant::internal {

/// The deadline of the grant request this thread is serving: per thread, since
/// grant requests on different threads each have their own budget; emptied by
/// `GitDeadlineGuard` when the request ends.
extern thread_local std::optional<std::chrono::steady_clock::time_point> git_deadline;

}  // namespace jiv::merge_grant::internal
