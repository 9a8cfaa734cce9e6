#pragma once
// Test-only: callers in separate processes that start at the same moment, so
// that they meet at one claim store and one record file as the machine's
// processes do.

#include <functional>
#include <vector>

namespace jiv::flight_testing {

/// Runs `body(i)` for each i below `n` in a forked process of its own; the processes
/// wait until all exist, then start together, and each exits with what its body
/// returns. Their exit codes in order of i (-1 for one that did not exit normally).
std::vector<int> run_together(int n, const std::function<int(int)>& body);

}  // namespace jiv::flight_testing
