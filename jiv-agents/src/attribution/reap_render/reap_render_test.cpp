#include "attribution/reap_render/reap_render.h"

#include <gtest/gtest.h>

namespace jiv::reap_render {
namespace {

TEST(ReapRender, DurationsPickTheirUnitsAtTheMinuteAndTheHour) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},        {59, "59s"},       {60, "1m00s"},      {65, "1m05s"},
      {3599, "59m59s"}, {3600, "1h00m"},   {3725, "1h02m"},    {90061, "25h01m"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(human_duration(secs), text) << secs;
}

}  // namespace
}  // namespace jiv::reap_render
