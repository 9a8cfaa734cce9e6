#include "os/env/env.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace env = jiv::env;

TEST(Env, SetEmptyAndUnsetAreThreeDifferentAnswers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> var;
    std::optional<std::string> nonempty;
    bool is_set;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"", "", std::nullopt, true},
      {" ", " ", " ", true},
      {"a=b", "a=b", "a=b", true},
  };
  for (const auto& c : cases) {
    jiv::testing::EnvScope scope("JIV_ENV_SERVICE_PROBE", c.value);
    EXPECT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), c.var);
    EXPECT_EQ(env::nonempty("JIV_ENV_SERVICE_PROBE"), c.nonempty);
    EXPECT_EQ(env::is_set("JIV_ENV_SERVICE_PROBE"), c.is_set);
  }
}

TEST(Env, ReadsTheCurrentValueEveryTime) {
  jiv::testing::EnvScope scope("JIV_ENV_SERVICE_PROBE", "one");
  ASSERT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), "one");
  {
    jiv::testing::EnvScope inner("JIV_ENV_SERVICE_PROBE", "two");
    EXPECT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), "two");
  }
  EXPECT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), "one");
}
