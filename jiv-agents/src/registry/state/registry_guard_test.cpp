#include "registry/state/registry_guard.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::registry_guard {
namespace {

namespace fs = std::filesystem;

// A home outside the temporary directory, so the guard treats it as real. The
// temporary directory is moved (TMPDIR) to a sibling inside this test's tree, so
// the home counts as real wherever the tree itself lies, even under /tmp.
struct ArmedHome {
  testing::EnvScope tmpdir{"TMPDIR", (testing::tree() / "scratch-tmp").string()};
  fs::path home = testing::tree() / "armed-home";
  ArmedHome() {
    fs::create_directories(testing::tree() / "scratch-tmp");
    fs::create_directories(home / ".jiv/agents");
  }
};

GuardContext shared_ctx(const fs::path& home, uint64_t before, uint64_t after) {
  GuardContext c;
  c.home = home;
  c.target = home / ".jiv/agents/registry.json";
  c.live_before = before;
  c.live_after = after;
  return c;
}

TEST(RegistryGuard, RowLossThresholds) {
  ArmedHome armed;
  fs::path home = armed.home;
  struct Case {
    uint64_t before, after;
    bool allowed;
  } cases[] = {{1, 0, true}, {3, 1, false}, {3, 2, true}, {4, 2, true}, {4, 1, false}, {2, 0, false}, {0, 0, true}};
  for (const auto& c : cases) {
    auto r = check(shared_ctx(home, c.before, c.after));
    EXPECT_EQ(r.has_value(), c.allowed) << c.before << "->" << c.after;
    if (!r) {
      EXPECT_NE(
          r.error().text.find("drops live rows from " + std::to_string(c.before) + " to " + std::to_string(c.after)),
          std::string::npos);
      EXPECT_NE(r.error().text.find("Set JIV_REGISTRY_ALLOW_ROW_LOSS=1 when the drop is deliberate."),
                std::string::npos);
    }
  }
  auto ctx = shared_ctx(home, 4, 0);
  ctx.allow_row_loss = true;
  EXPECT_TRUE(check(ctx));
}

// Every spelling of the shared registry is guarded: one that climbs back into it
// below a missing directory, and one through a link to the home.
TEST(RegistryGuard, EverySpellingOfTheSharedRegistryIsGuarded) {
  ArmedHome armed;
  fs::path home = armed.home;
  fs::create_symlink(home, testing::tree() / "home-link");
  const fs::path spellings[] = {
      home / ".jiv/agents/missing/../registry.json",
      home / ".jiv/agents/./registry.json",
      testing::tree() / "home-link/.jiv/agents/registry.json",
  };
  for (const auto& target : spellings) {
    auto ctx = shared_ctx(home, 3, 0);
    ctx.target = target;
    auto r = check(ctx);
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().text.find("drops live rows from 3 to 0"), std::string::npos);
  }
  auto other = shared_ctx(home, 3, 0);
  other.target = home / ".jiv/agents/missing/../../other/registry.json";
  EXPECT_TRUE(check(other));
}

TEST(RegistryGuard, TestMarkersRefuseTheSharedRegistryOnly) {
  ArmedHome armed;
  fs::path home = armed.home;
  auto ctx = shared_ctx(home, 0, 0);
  ctx.hermetic_marker = true;
  ctx.allow_row_loss = true;
  auto r = check(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "refusing a write of the shared registry at " + (home / ".jiv/agents/registry.json").string() +
                ": this process runs under a test or probe marker, and fleet state is not a fixture. Pin "
                "the process's own state root (JIV_AGENTS_HOME) instead.");
  ctx.hermetic_marker = false;
  ctx.pytest_marker = true;
  EXPECT_FALSE(check(ctx));
  // Another registry file is not guarded, markers or not.
  ctx.target = home / "other/registry.json";
  EXPECT_TRUE(check(ctx));
  // A symbolic link leading to the shared registry is recognised.
  testing::write_file(home / ".jiv/agents/registry.json", "{}");
  fs::create_symlink(home / ".jiv/agents/registry.json", home / "link.json");
  ctx.target = home / "link.json";
  EXPECT_FALSE(check(ctx));
}

TEST(RegistryGuard, NoHomeOrTemporaryHomeAllowsEverything) {
  GuardContext c;
  c.target = "/anything/registry.json";
  c.live_before = 10;
  c.pytest_marker = true;
  EXPECT_TRUE(check(c));
  // The test main's HOME lies in the temporary directory.
  c.home = testing::tree() / "home";
  c.target = *c.home / ".jiv/agents/registry.json";
  EXPECT_TRUE(check(c));
}

TEST(RegistryGuard, EnvironmentMarkers) {
  ArmedHome armed;
  fs::path home = armed.home;
  setenv("HOME", home.c_str(), 1);
  fs::path target = home / ".jiv/agents/registry.json";
  setenv("JIV_TEST_HERMETIC", "true", 1);
  EXPECT_TRUE(check_env(target, 0, 0));
  setenv("JIV_TEST_HERMETIC", "1", 1);
  EXPECT_FALSE(check_env(target, 0, 0));
  unsetenv("JIV_TEST_HERMETIC");
  EXPECT_FALSE(check_env(target, 5, 1));
  setenv("JIV_REGISTRY_ALLOW_ROW_LOSS", "1", 1);
  EXPECT_TRUE(check_env(target, 5, 1));
  unsetenv("JIV_REGISTRY_ALLOW_ROW_LOSS");
  setenv("HOME", (testing::tree() / "home").c_str(), 1);
}

TEST(RegistryGuard, AnAgentsProcessCannotLiftTheRowLossRefusal) {
  ArmedHome armed;
  fs::path target = armed.home / ".jiv/agents/registry.json";
  testing::EnvScope e(
      {{"HOME", armed.home.string()}, {"JIV_REGISTRY_ALLOW_ROW_LOSS", "1"}, {"JIV_AGENT_SELF", "agent-1"}});
  auto r = check_env(target, 5, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("drops live rows from 5 to 1"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace jiv::registry_guard
