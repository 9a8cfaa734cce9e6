/*
 * Checks that either JSON spelling counts only before a cut word and must match whole, so
 * "--json=1" is no request.
 */
#include "base/version/json_output.h"

#include <gtest/gtest.h>

namespace jiv {
namespace {

using W = std::vector<std::string>;

TEST(JsonOutput, JsonRuleStopsAtTheCut) {
  EXPECT_TRUE(json_output::requested(W{"-J"}));
  EXPECT_TRUE(json_output::requested(W{"x", "--json"}));
  EXPECT_FALSE(json_output::requested(W{"--", "--json"}));
  EXPECT_FALSE(json_output::requested(W{"--argv", "-J"}));
  EXPECT_FALSE(json_output::requested(W{"--json=1"}));
}

}  // namespace
}  // namespace jiv
