#include "backlog/style_check/style_check.h"

#include <gtest/gtest.h>

namespace jiv::backlog::style_check {
namespace {

// Until the rules land, nothing may be held back by them.
TEST(StyleCheck, NothingIsRefusedBeforeTheRulesLand) {
  for (const char* text : {"", "A plain sentence.", "very very very really just basically"}) {
    EXPECT_TRUE(check(text, "encounter", 3).empty()) << text;
    EXPECT_FALSE(has_exception(text)) << text;
  }
  EXPECT_EQ(format_violations({}, "encounter"), "");
}

}  // namespace
}  // namespace jiv::backlog::style_check
