#include "feed/operator_turns/operator_turns.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::operator_turns {
namespace {

namespace t = jiv::testing;

TEST(CaptureDir, TheVariableElseTheStateDirectorysCapture) {
  EXPECT_EQ(capture_dir(t::tree()), t::tree() / "home" / ".jiv" / "operator-capture");
  {
    t::EnvScope set("JIV_OPERATOR_CAPTURE_DIR", (t::tree() / "cap").string());
    EXPECT_EQ(capture_dir(t::tree()), t::tree() / "cap");
  }
  {
    t::EnvScope blank({{"JIV_OPERATOR_CAPTURE_DIR", ""}, {"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_FALSE(capture_dir(t::tree())) << "no state directory resolves";
  }
}

TEST(PendingStandDown, NoTurnIsCapturedYet) {
  auto turns = pending_stand_down("s-1", t::tree() / "x.jsonl", t::tree() / "cap", 1.7e9);
  ASSERT_TRUE(turns);
  EXPECT_TRUE(turns->empty());
}

}  // namespace
}  // namespace jiv::operator_turns
