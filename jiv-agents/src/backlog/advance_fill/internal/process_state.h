#pragma once
// The lane planners' process-wide state, each item with why it is kept.

#include <cstdint>
#include <functional>

namespace jiv::backlog::advance_fill::internal {

/// Set only by test builds (testing/): called with the pass number before the
/// fill reads the frontier, so a test can change the store between passes.
std::function<void(std::uint64_t pass)>& before_pass();

}  // namespace jiv::backlog::advance_fill::internal
