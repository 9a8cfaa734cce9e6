#include "plans/plans_path/plans_path.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::plans_path {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(PlansPathVault, OnlyTheHomeConfigurationNamesTheVault) {
  fs::path repo = tree() / "repo";
  write_file(repo / ".jiv" / "config.toml",
             "[obsidian]\nenabled = true\nvault = \"" + (tree() / "elsewhere").string() + "\"\n");
  auto from_repo = vault_root(repo);
  ASSERT_FALSE(from_repo);
  EXPECT_EQ(from_repo.error().text, "path template uses {vault} but obsidian.enabled is false");

  auto global = agents_config::global_config_path();
  ASSERT_TRUE(global);
  write_file(*global, "[obsidian]\nenabled = true\nvault = \"" + (tree() / "notes").string() + "\"\n");
  auto from_home = vault_root(repo);
  ASSERT_TRUE(from_home) << from_home.error().text;
  EXPECT_EQ(*from_home, (tree() / "notes").string());
}

TEST(PlansPathProject, NamesThatCouldLeaveTheTreeAreRefused) {
  fs::path repo = tree() / "repo";
  struct Case {
    const char* id_toml;
    bool ok;
  };
  const Case cases[] = {{"\"pinned\"", true},  {"\"..\"", false},     {"\"a..b\"", false},
                        {"\"../x\"", false},   {"\"/abs\"", false},    {"\"a\\u0000b\"", false}};
  for (const auto& c : cases) {
    write_file(repo / ".jiv" / "config.toml", std::string("[project]\nid = ") + c.id_toml + "\n");
    auto name = project_name(repo);
    EXPECT_EQ(static_cast<bool>(name), c.ok) << c.id_toml;
  }
}

}  // namespace
}  // namespace jiv::plans_path
