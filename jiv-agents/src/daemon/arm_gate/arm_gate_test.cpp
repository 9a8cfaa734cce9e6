#include "daemon/arm_gate/arm_gate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace jiv::daemon::arm_gate {
namespace {

using std::chrono::seconds;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// A run held past its period: every due tick inside it is refused and leaves
// the last start alone, so the first tick after it ends starts the next run,
// and the one after that waits a whole period from that start.
TEST(ArmGate, ARunLongerThanItsPeriodHoldsTheTicksAndMovesNoStart) {
  Gate gate;
  std::vector<int> starts;
  std::optional<Guard> held;
  for (int s = 0; s <= 200; s += 5) {
    if (s == 130) held.reset();  // the first run ends here
    auto g = gate.try_start(t0 + seconds(s), seconds(60));
    if (!g) continue;
    starts.push_back(s);
    if (starts.size() == 1) held = std::move(g);
  }
  EXPECT_EQ(starts, (std::vector<int>{0, 130, 190}));
}

TEST(ArmGate, ABackdatedOrCreatedLastStartCountsTowardsThePeriod) {
  struct Case {
    const char* name;
    std::optional<Clock::time_point> last;
    int period_s;
    int first_start_s;
  } cases[] = {
      {"no last start", std::nullopt, 60, 0},
      {"backdated by the whole period", t0 - seconds(300), 300, 0},
      {"created now, waits its period", t0, 60, 60},
      {"backdated by part of it", t0 - seconds(45), 60, 15},
  };
  for (const auto& c : cases) {
    Gate gate(c.last);
    int first = -1;
    for (int s = 0; s <= 120 && first < 0; s += 5)
      if (gate.try_start(t0 + seconds(s), seconds(c.period_s))) first = s;
    EXPECT_EQ(first, c.first_start_s) << c.name;
  }
}

TEST(ArmGate, ABodyThatThrowsStillOpensTheGate) {
  Gate gate;
  auto run = [](Guard g) {
    Guard mine = std::move(g);
    throw std::runtime_error("boom");
  };
  auto g = gate.try_start(t0, seconds(60));
  ASSERT_TRUE(g);
  EXPECT_TRUE(gate.in_flight());
  EXPECT_THROW(run(std::move(*g)), std::runtime_error);
  g.reset();
  EXPECT_FALSE(gate.in_flight());
  EXPECT_TRUE(gate.try_start(t0 + seconds(60), seconds(60)));
}

}  // namespace
}  // namespace jiv::daemon::arm_gate
