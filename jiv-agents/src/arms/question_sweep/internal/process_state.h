#pragma once
// The question sweep arm's process-wide state.

#include <atomic>

namespace jiv::question_sweep::arm::internal {

/// Set while a pass runs: at most one pass runs in the daemon at a time, so two
/// passes never append the same close rows.
std::atomic<bool>& in_flight();

}  // namespace jiv::question_sweep::arm::internal
