/*
 * Sets or unsets both variables for each case and compares the resulting path.
 */
#include "plans/scratch/state_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testkit/test_env.h"

namespace jiv::scratch {
namespace {

TEST(JivStateRoot, FromTheAgentsHomeThenHome) {
  struct Case {
    const char* agents_home;  // nullptr: unset
    const char* home;
    const char* want;
  };
  // `agents` has no parent directory and is used as it stands. An empty value counts like an unset
  // one, so the choice passes on to HOME and then to the relative path.
  const Case cases[] = {
      {"/a/b/agents", "/h", "/a/b"},
      {"agents", "/h", "agents"},
      {"", "/h", "/h/.jiv"},
      {nullptr, "/h", "/h/.jiv"},
      {nullptr, "", ".jiv"},
      {nullptr, nullptr, ".jiv"},
  };
  for (const auto& c : cases) {
    testing::EnvScope agents("JIV_AGENTS_HOME", c.agents_home ? std::optional<std::string>(c.agents_home) : std::nullopt);
    testing::EnvScope home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(jiv_state_root(), std::filesystem::path(c.want)) << (c.agents_home ? c.agents_home : "(unset)");
  }
}

}  // namespace
}  // namespace jiv::scratch
