// Where the operator's lane file lies: the configured lane, else an absolute
// state directory, else the home's `.jiv`.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"

namespace jiv::org_board::scope {
namespace {

namespace t = jiv::testing;

// Each case is one step of the fallback chain. The "~/" lane also sets an absolute state_dir to
// show that the lane wins, while the lane given as 3 falls through to "/s". The relative state_dir
// is ignored rather than placed under the home.
TEST(OperatorLanePath, ConfiguredLaneThenAbsoluteStateDirThenHomeDotJiv) {
  const auto dir = t::tree() / "w";
  const std::string home = (t::tree() / "h").string();
  const struct {
    const char* name;
    std::string config;
    std::filesystem::path want;
  } cases[] = {
      {"nothing configured", "", t::tree() / "h" / ".jiv" / "my-priorities.md"},
      {"a relative lane under the home's .jiv", "[paths]\noperator_lane = \"lanes/mine.md\"\n",
       t::tree() / "h" / ".jiv" / "lanes" / "mine.md"},
      {"an absolute lane", "[paths]\noperator_lane = \"/l/mine.md\"\n", "/l/mine.md"},
      {"a lane under ~/", "[paths]\noperator_lane = \"~/l.md\"\nstate_dir = \"/s\"\n", t::tree() / "h" / "l.md"},
      {"a state_dir under ~/", "state_dir = \"~/st\"\n", t::tree() / "h" / "st" / "my-priorities.md"},
      {"a relative state_dir is passed over", "state_dir = \"st\"\n", t::tree() / "h" / ".jiv" / "my-priorities.md"},
      {"a lane that is not text counts as absent", "state_dir = \"/s\"\n[paths]\noperator_lane = 3\n",
       "/s/my-priorities.md"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so it must be written before the lookup. The lane
    // files themselves are never created here, since only the resulting path is compared.
    t::write_file(dir / "config.toml", c.config);
    t::EnvScope env({{"JIV_CONFIG", (dir / "config.toml").string()}, {"HOME", home}});
    EXPECT_EQ(operator_lane_path(dir), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::org_board::scope
