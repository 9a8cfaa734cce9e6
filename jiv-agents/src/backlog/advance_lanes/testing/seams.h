#pragma once
// Test-only: the worktree steps' time limit lowered for the scope's life.

#include <cstdint>

namespace jiv::backlog::advance_lanes::testing {

/// Lowers the limit of the ensure verb and the setup script while alive.
class StepLimitScope {
 public:
  explicit StepLimitScope(std::uint64_t secs);
  ~StepLimitScope();
  StepLimitScope(const StepLimitScope&) = delete;
  StepLimitScope& operator=(const StepLimitScope&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace jiv::backlog::advance_lanes::testing
