// The worktree preparation against the `jiv` stand-in: its refusals, a hang cut
// at the (lowered) limit, and the configuration written for the node.
#include "backlog/advance_lanes/lanes.h"

#include <gtest/gtest.h>

#include "backlog/advance_lanes/testing/seams.h"
#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::backlog::advance_lanes {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The `project.id` the node's local configuration holds, as a TOML reader sees it.
std::string local_id(const fs::path& worktree) {
  auto doc = agents_config::parse_document(t::read_file(worktree / ".jiv/config.local.toml"));
  const auto* project = doc ? doc->get("project") : nullptr;
  const auto* id = project ? project->get("id") : nullptr;
  return id && id->as_string() ? *id->as_string() : "(none)";
}

struct Repo {
  fs::path root = t::tree() / "repo";
  fs::path fake = t::tree() / "fake";
  t::EnvScope env{{{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}, {"FAKE_JIV_ENSURE", std::nullopt}}};
  Repo() {
    fs::create_directories(root);
    EXPECT_EQ(t::run({"/usr/bin/git", "-C", root.string(), "init", "-q"}).exit_code, 0);
    EXPECT_EQ(t::run({"/usr/bin/git", "-C", root.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                      "--allow-empty", "-m", "r"})
                  .exit_code,
              0);
  }
};

TEST(PrepareWorktree, RefusalsAndAHang) {
  Repo r;
  for (const auto& [mode, error] : std::vector<std::pair<std::string, std::string>>{
           {"fail", "worktree ensure failed: ensure refused"},
           {"blank", "worktree ensure failed: "},
       }) {
    t::EnvScope knob("FAKE_JIV_ENSURE", mode);
    auto p = prepare_worktree(r.root, "ab-0001", "claude");
    ASSERT_FALSE(p) << mode;
    EXPECT_EQ(p.error(), error);
  }
  {
    t::EnvScope hang("FAKE_JIV_ENSURE", "hang");
    testing::StepLimitScope limit(1);
    auto p = prepare_worktree(r.root, "ab-0001", "claude");
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find("timed out"), std::string::npos) << p.error();
  }
  // A setup script that hangs is cut at the limit too, and fails the lane.
  t::write_file(r.root / "scripts/setup/setup-worktree.sh", "sleep 60\n");
  testing::StepLimitScope limit(1);
  auto p = prepare_worktree(r.root, "ab-0002", "claude");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("timed out"), std::string::npos) << p.error();
}

TEST(PrepareWorktree, TheNodesConfiguration) {
  Repo r;
  t::write_file(r.root / ".jiv/config.toml", "[project]\nid = \"a\\\"b\"\n");
  auto p = prepare_worktree(r.root, "ab-0001", "codex");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, r.fake / "worktrees/ab-0001");
  EXPECT_EQ(local_id(*p), "a\"b-ab-0001");
  t::write_file(r.root / ".jiv/config.toml", "[project]\nid = 7\n");
  auto again = prepare_worktree(r.root, "ab-0001", "codex");
  ASSERT_TRUE(again);
  EXPECT_EQ(local_id(*again), "repo-ab-0001");
}

}  // namespace
}  // namespace jiv::backlog::advance_lanes
