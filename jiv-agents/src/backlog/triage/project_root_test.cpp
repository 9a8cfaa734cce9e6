// The project root looked up in the workspace settings seen from the current
// directory.
#include "backlog/triage/project_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Gives each test a private home and two working directories, one with settings and one without.
class ProjectRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    home_ = t::tree() / "home";
    here_ = t::tree() / "here";
    elsewhere_ = t::tree() / "elsewhere";
    for (const auto& d : {home_, here_, elsewhere_}) fs::create_directories(d);
    // Settings only in `here`: what a lookup finds depends on where it runs.
    t::write_file(here_ / ".jiv" / "config.toml",
                  "[work.workspaces.main]\nprojects = [{name = \"app\", path = \"~/code/./app\"}]\n"
                  "[work.projects]\nlib = {path = \"/srv/lib-missing\"}\n");
    // Must come last: the lookup starts from the current directory, and the settings have to be in
    // place by then.
    fs::current_path(here_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path old_cwd_, home_, here_, elsewhere_;
  // Calls `t::tree()` instead of using `home_`, because members are built before SetUp assigns it.
  // With this `HOME`, the recorded "~/code/./app" resolves inside the test tree.
  t::EnvScope env_{{{"HOME", (t::tree() / "home").string()},
                    {"JIV_CONFIG", std::nullopt},
                    {"JIV_CONFIG_SEARCH_ROOT", std::nullopt},
                    {"JIV_NO_CANONICAL_CONFIG", "1"}}};
};

// "ap" and "App" rule out prefix and case-blind matching. The path for `app` comes back with the
// tilde expanded and the dot folded, though that directory is never created.
TEST_F(ProjectRoot, NamesAreLookedUpExactlyAndNeverFallBackToTheCurrentDirectory) {
  const struct {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"app", (t::tree() / "home" / "code" / "app").string()},
      {"lib", "/srv/lib-missing"},  // no check on disk
      {"", std::nullopt},
      {"ap", std::nullopt},
      {"App", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(project_root_from_settings(c.name), c.want) << c.name;
}

// Moving away and back changes the answer each time, so a result cached from the first call would
// fail here.
TEST_F(ProjectRoot, TheSettingsAreThoseOfTheCurrentDirectory) {
  fs::current_path(elsewhere_);
  EXPECT_EQ(project_root_from_settings("app"), std::nullopt);
  fs::current_path(here_);
  EXPECT_TRUE(project_root_from_settings("app").has_value());
}

}  // namespace
}  // namespace jiv::backlog::triage
