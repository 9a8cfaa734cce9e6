/*
 * Swaps the shared step limit for the test's value on construction and puts the earlier one back
 * on destruction.
 */
#include "backlog/advance_lanes/testing/seams.h"

#include "backlog/advance_lanes/internal/process_state.h"

namespace jiv::backlog::advance_lanes::testing {

StepLimitScope::StepLimitScope(std::uint64_t secs) : saved_(internal::step_limit_secs()) {
  internal::step_limit_secs() = secs;
}
StepLimitScope::~StepLimitScope() { internal::step_limit_secs() = saved_; }

}  // namespace jiv::backlog::advance_lanes::testing
