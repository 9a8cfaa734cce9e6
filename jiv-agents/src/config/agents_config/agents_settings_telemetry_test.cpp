/*
 * Rewrites one configuration file, named through JIV_CONFIG, for each case and asks the telemetry
 * getter again, which works because the getter reads its files on each call.
 */
#include "config/agents_config/agents_settings.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_config {
namespace {

TEST(TelemetrySettings, FirstBooleanDecidesAndTheDefaultIsOn) {
  auto file = testing::tree() / "c.toml";
  testing::EnvScope e("JIV_CONFIG", file.string());
  EXPECT_TRUE(telemetry_claude_otel(testing::tree()));  // no file
  // A text in place of the boolean, a broken table header and a key outside its table must each
  // leave the default of true.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"[telemetry]\nclaude_otel = false\n", false},
               {"[telemetry]\nclaude_otel = true\n", true},
               {"[telemetry]\nclaude_otel = \"no\"\n", true},
               {"[telemetry\nclaude_otel = false\n", true},
               {"claude_otel = false\n", true}};
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    EXPECT_EQ(telemetry_claude_otel(testing::tree()), c.want) << c.text;
  }
}

}  // namespace
}  // namespace jiv::agents_config
