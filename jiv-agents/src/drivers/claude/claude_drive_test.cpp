#include "drivers/claude/claude_drive.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;

TEST(ClaudeDrive, ProjectsDirAndTranscripts) {
  {
    t::EnvScope e({{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}});
    EXPECT_EQ(jiv::claude_drive::claude_projects_dir(), "/c/projects");
  }
  {
    t::EnvScope e({{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", "/h"}});
    EXPECT_EQ(jiv::claude_drive::claude_projects_dir(), "/h/.claude/projects");
  }
  auto projects = t::tree() / "projects";
  const std::string id = "0123abcd-0000-4000-8000-00000000beef";
  t::write_file(projects / "b" / (id + ".jsonl"), "{}\n");
  t::write_file(projects / "c" / (id + ".jsonl"), "{}\n");
  EXPECT_EQ(jiv::claude_drive::find_transcript_in(projects, id), projects / "b" / (id + ".jsonl"));
  EXPECT_EQ(jiv::claude_drive::find_transcript_in(projects, "0123abcd"), std::nullopt);
  EXPECT_EQ(jiv::claude_drive::find_transcript_in(projects, "../b/" + id.substr(5)), std::nullopt);
}

TEST(ClaudeDrive, RouteProviderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {{" zai ", "zai"}, {"  ", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    t::EnvScope e("JIV_ROUTE_PROVIDER", c.env);
    EXPECT_EQ(jiv::claude_adopt::gate_route_provider(jiv::json_text::Json::object()), c.want);
  }
}

TEST(ClaudeRoster, DedupKeepsFirstAndSorts) {
  jiv::claude_roster::ClaudeRoster r{{{"b-1", 5, std::nullopt}, {"a-1", 6, std::nullopt}, {"b-1", 7, std::nullopt}}};
  auto w = r.workers_deduped();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].session_id, "a-1");
  EXPECT_EQ(w[1].pid, 5u);
  EXPECT_TRUE(jiv::claude_roster::ClaudeRoster::load_default().workers.empty());
}
