#pragma once
// The advance engine's process-wide state, each item with why it is kept.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backlog/advance_base/lookups.h"

namespace jiv::backlog::advance::internal {

/// The held questions change rarely and cost a child run: one read serves a
/// process for 30 s, and callers wait for one read instead of starting several.
struct HeldCache {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::map<std::string, std::string>>> entry;
};
HeldCache& held_cache();

/// Set only by test builds (testing/): the program run in place of this one,
/// the clock of the held cache, and lowered child bounds.
struct TestSeams {
  std::optional<std::string> own_program;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<double()> epoch_now;  ///< the heartbeat age's clock, epoch seconds
  std::optional<ChildBounds> bounds;
};
TestSeams& test_seams();

}  // namespace jiv::backlog::advance::internal
