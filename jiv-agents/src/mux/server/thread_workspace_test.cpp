#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

mux_agents::RegistryAgent agent_row(std::string id, std::string cwd,
                                    std::optional<std::string> spawner = std::nullopt) {
  mux_agents::RegistryAgent a;
  a.name = id;
  a.jiv_id = std::move(id);
  a.cwd = std::move(cwd);
  a.spawned_by_session = std::move(spawner);
  return a;
}

struct RowSession {
  Core core{"dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>()};
  uint64_t repo = core.add_workspace("/w/repo", 101);
  uint64_t sub = core.add_workspace("/w/repo/sub", 102);
  uint64_t other = core.add_workspace("/x", 103);
  void rows(std::vector<mux_agents::RegistryAgent> rs) {
    msg::AgentRows m;
    m.rows = std::move(rs);
    core.apply_agent_rows(std::move(m));
  }
};

TEST(WorkspaceAt, TheDirectoryRuleTakesTheLongestOwningOrigin) {
  RowSession s;
  struct Case {
    std::string cwd;
    std::optional<uint64_t> want;
  };
  for (const Case& c : {Case{"/w/repo", s.repo}, Case{"/w/repo/a", s.repo}, Case{"/w/repo/sub/b", s.sub},
                        Case{"/w/repository", std::nullopt}, Case{"/x", s.other}, Case{"/y", std::nullopt}})
    EXPECT_EQ(s.core.workspace_at(agent_row("a", c.cwd)), c.want) << c.cwd;
}

TEST(WorkspaceAt, ASpawnedAgentFollowsItsSpawnerWithinEightLevels) {
  RowSession s;
  auto lead = agent_row("LEAD-1", "/y");
  lead.mux = agents_view::MuxBinding{"dev", 103};
  s.rows({lead});
  EXPECT_EQ(s.core.workspace_at(agent_row("c", "/w/repo", std::string("  lead-1 "))), s.other)
      << "the spawner's pane decides, its id trimmed and read without case";
  // A chain of spawners whose first sits in /x: followed up to the depth bound.
  auto chain = [&](int links) {
    std::vector<mux_agents::RegistryAgent> rs{agent_row("s0", "/x")};
    for (int i = 1; i <= links; ++i)
      rs.push_back(agent_row("s" + std::to_string(i), "/y", "s" + std::to_string(i - 1)));
    s.rows(rs);
    return s.core.workspace_at(agent_row("leaf", "/w/repo", "s" + std::to_string(links)));
  };
  EXPECT_EQ(chain(3), s.other);
  EXPECT_EQ(chain(7), s.other);
  EXPECT_EQ(chain(12), s.repo) << "too deep a chain falls back to the directory";
  auto a = agent_row("A", "/x");
  auto twin = agent_row("A", "/w/repo/sub");
  twin.harness_session_id = "A";
  s.rows({a, twin});
  EXPECT_EQ(s.core.workspace_at(agent_row("c", "/w/repo", std::string("A"))), s.repo)
      << "two spawner rows in different workspaces decide nothing";
  EXPECT_EQ(s.core.squad_identity(s.repo), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(s.core.squad_identity(999));
}

}  // namespace
}  // namespace jiv::mux_server
