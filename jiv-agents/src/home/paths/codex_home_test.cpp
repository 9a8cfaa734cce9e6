/*
 * Runs the lookup over a table of CODEX_HOME and HOME values, each row inside its own environment
 * scope. The row with `\xff` holds a byte that cannot occur in UTF-8, so the lookup must pass over
 * it to `/h/.codex`.
 */
#include "home/paths/codex_home.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::paths {
namespace {

TEST(CodexHome, OneRuleEmptyCountsAsUnset) {
  struct Case {
    std::optional<std::string> codex_home, home;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"/c", "/h", std::filesystem::path("/c")},
      {"", "/h", std::filesystem::path("/h/.codex")},
      {"/c\xff", "/h", std::filesystem::path("/h/.codex")},
      {std::nullopt, "/h", std::filesystem::path("/h/.codex")},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::EnvScope env({{"CODEX_HOME", c.codex_home}, {"HOME", c.home}});
    EXPECT_EQ(codex_home(), c.want) << c.codex_home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace jiv::paths
