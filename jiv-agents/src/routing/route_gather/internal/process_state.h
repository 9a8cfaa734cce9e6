#pragma once
// Process-wide state of the route gather area.

#include <atomic>

namespace jiv::route_gather::internal {

/// How many times the lane vocabulary was built from its compiled lists: it is
/// built once per process, and tests check that concurrent first callers share it.
std::atomic<int>& vocabulary_builds();

}  // namespace jiv::route_gather::internal
