/*
 * Checks which environment settings may shorten the daemon's loop period, by setting both
 * variables for each case and calling `loop_tick` afresh.
 */
#include "daemon/core/loop_tick.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::daemon {
namespace {

using std::chrono::milliseconds;

// Zero, negative, fractional and empty values fall back to 5000 ms because they are not whole
// numbers above zero. 60000 parses but is capped at 5000, so the switch can only shorten the tick.
TEST(LoopTick, TheTestsTickIsTheOperatorsOnlyAndNeverSlowerThanTheRealOne) {
  struct Case {
    std::optional<std::string> tick;
    std::optional<std::string> agent;
    milliseconds want;
  } cases[] = {
      {std::nullopt, std::nullopt, milliseconds(5000)},
      {"100", std::nullopt, milliseconds(100)},
      {"1", std::nullopt, milliseconds(1)},
      {"100", "worker-7", milliseconds(5000)},  // an agent's daemon keeps the real tick
      {"100", "", milliseconds(100)},           // an empty self is no agent
      {"0", std::nullopt, milliseconds(5000)},
      {"60000", std::nullopt, milliseconds(5000)},
      {"-5", std::nullopt, milliseconds(5000)},
      {"1.5", std::nullopt, milliseconds(5000)},
      {"", std::nullopt, milliseconds(5000)},
  };
  // Both variables are set for each case, so no case depends on the surrounding environment.
  for (const auto& c : cases) {
    testing::EnvScope env({{"JIV_TEST_DAEMON_TICK_MS", c.tick}, {"JIV_AGENT_SELF", c.agent}});
    EXPECT_EQ(loop_tick(), c.want) << c.tick.value_or("unset") << " / " << c.agent.value_or("unset");
  }
}

}  // namespace
}  // namespace jiv::daemon
