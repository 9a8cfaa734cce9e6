/*
 * Writes each configuration text to one file, points JIV_CONFIG at it and compares both caps with
 * the expected pair.
 */
#include "config/agents_config/agents_limits.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_config {
namespace {

TEST(AgentsLimits, LiveCapsFallBackToTheirDefaults) {
  struct Case {
    const char* toml;
    std::uint32_t max_live, territory;
  };
  // The caps fall back separately: "+7" for max_live leaves the territory cap at 4. 4294967296 is
  // one past the 32-bit range, so it gives 3.
  const Case cases[] = {
      {"", 3, 4},
      {"[agents]\nmax_live = 5\nmax_live_per_territory = 2\n", 5, 2},
      {"[agents]\nmax_live = 0\nmax_live_per_territory = 0\n", 3, 4},
      {"[agents]\nmax_live = \"+7\"\n", 7, 4},
      {"[agents]\nmax_live = \"seven\"\nmax_live_per_territory = -1\n", 3, 4},
      {"[agents]\nmax_live = 4294967296\n", 3, 4},
  };
  auto dir = testing::tree() / "proj";
  for (const auto& c : cases) {
    testing::EnvScope e("JIV_CONFIG", (testing::tree() / "c.toml").string());
    testing::write_file(testing::tree() / "c.toml", c.toml);
    EXPECT_EQ(max_live(dir), c.max_live) << c.toml;
    EXPECT_EQ(territory_max_live(dir), c.territory) << c.toml;
  }
}

}  // namespace
}  // namespace jiv::agents_config
