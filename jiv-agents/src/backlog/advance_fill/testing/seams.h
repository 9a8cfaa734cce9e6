#pragma once
// Test-only: a hook run before each pass of the lane fill reads its frontier.

#include <cstdint>
#include <functional>

namespace jiv::backlog::advance_fill::testing {

/// Runs `hook` with the pass number (from 1) before each frontier read while alive.
class BeforePassScope {
 public:
  explicit BeforePassScope(std::function<void(std::uint64_t pass)> hook);
  ~BeforePassScope();
  BeforePassScope(const BeforePassScope&) = delete;
  BeforePassScope& operator=(const BeforePassScope&) = delete;
};

}  // namespace jiv::backlog::advance_fill::testing
