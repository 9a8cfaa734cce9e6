#pragma once
// The dispatch-lanes area's process-wide state, each item with why it is kept.

#include <cstdint>

namespace jiv::backlog::advance_lanes::internal {

/// The time limit of the worktree ensure verb and of the setup script, in
/// seconds: 300, lowered only by test builds (testing/) so a hang is seen quickly.
std::uint64_t& step_limit_secs();

}  // namespace jiv::backlog::advance_lanes::internal
