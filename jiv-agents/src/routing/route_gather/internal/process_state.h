#pragma once
// Process-wide state of the route gather area.

#include <atomic>

namespace jiv::route_gather::internal {

/// How many times the embedded lane vocabulary was parsed: the vocabulary is
/// built once per process, and tests check that concurrent first callers share it.
std::atomic<int>& vocabulary_parses();

}  // namespace jiv::route_gather::internal
