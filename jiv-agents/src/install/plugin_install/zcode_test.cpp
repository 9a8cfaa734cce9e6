#include "install/plugin_install/zcode.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::plugin_install {
namespace {

TEST(ZcodeConfigPath, FromHomeUnchanged) {
  {
    jiv::testing::EnvScope e("HOME", std::nullopt);
    auto r = zcode_config_path();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HOME is unset; cannot locate ~/.zcode/cli/config.json");
  }
  {
    jiv::testing::EnvScope e("HOME", (jiv::testing::tree() / "h").string());
    auto r = zcode_config_path();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, jiv::testing::tree() / "h/.zcode/cli/config.json");
    EXPECT_FALSE(std::filesystem::exists(jiv::testing::tree() / "h"));
  }
  {
    jiv::testing::EnvScope e("HOME", "rel");
    EXPECT_EQ(*zcode_config_path(), std::filesystem::path("rel/.zcode/cli/config.json"));
  }
}

}  // namespace
}  // namespace jiv::plugin_install
