#include "drivers/claude/claude_drive.h"
#include "drivers/claude/claude_transcript_paths.h"
#include "drivers/claude/supervisor_roster.h"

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
  jiv::claude_roster::ClaudeRoster r;
  r.workers["k1"].session_id = "b-1";
  r.workers["k1"].pid = 5;
  r.workers["k2"].session_id = "a-1";
  r.workers["k2"].pid = 6;
  r.workers["k3"].session_id = "b-1";
  r.workers["k3"].pid = 7;
  auto w = r.workers_deduped();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].get().session_id, "a-1");
  EXPECT_EQ(w[1].get().pid, 5u);
  jiv::testing::EnvScope d("JIV_CLAUDE_DAEMON_DIR", (jiv::testing::tree() / "none").string());
  auto missing = jiv::claude_roster::ClaudeRoster::load_default();
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->workers.empty());
}

TEST(ClaudeDrive, ProjectsDirRulesAndIdShapes) {
  {
    t::EnvScope e({{"JIV_CLAUDE_PROJECTS_DIR", ""}, {"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}});
    EXPECT_EQ(jiv::claude_drive::claude_projects_dir(), "");
  }
  {
    t::EnvScope e(
        {{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(jiv::claude_drive::claude_projects_dir(), "./.claude/projects");
  }
  auto projects = t::tree() / "p2";
  const std::string upper = "0123ABCD-0000-4000-8000-00000000BEEF";
  t::write_file(projects / "plainfile", "x");
  t::write_file(projects / "a" / (upper + ".jsonl"), "{}\n");
  EXPECT_EQ(jiv::claude_drive::find_transcript_in(projects, upper), projects / "a" / (upper + ".jsonl"));
  for (const char* bad : {"0123abcd0-000-4000-8000-00000000beef", "0123abcd-0000-4000-8000-00000000beef-1",
                          "0123abcg-0000-4000-8000-00000000beef"})
    EXPECT_EQ(jiv::claude_drive::find_transcript_in(projects, bad), std::nullopt) << bad;
  EXPECT_EQ(jiv::claude_drive::transcript_len(projects / "a" / (upper + ".jsonl")), 3u);
  EXPECT_EQ(jiv::claude_drive::transcript_len(projects / "none"), 0u);
  EXPECT_TRUE(jiv::claude_drive::contains_detach_sentinel("pane\x1b_cc-daemon-detach\x1b\\ tail"));
  EXPECT_TRUE(jiv::claude_drive::contains_detach_sentinel("\x1b_cc-detach-msg;bye"));
  EXPECT_FALSE(jiv::claude_drive::contains_detach_sentinel("cc-daemon-detach"));
}

TEST(ClaudeTranscriptPaths, ListingAndChoice) {
  namespace tp = jiv::claude_transcript_paths;
  namespace fs = std::filesystem;
  auto store = t::tree() / "store";
  const std::string a = "aa11aa11-0000-4000-8000-000000000001", b = "aa22aa22-0000-4000-8000-000000000002";
  t::write_file(store / "p1" / (a + ".jsonl"), "{\"type\":\"summary\"}\n{\"type\":\"user\"}\n");
  t::write_file(store / "p2" / (a + ".jsonl"), "{\"type\":\"summary\"}\n");
  t::write_file(store / "p2" / (b + ".jsonl"), "{}\n");
  t::write_file(store / "p2" / "x.y.jsonl", "{}\n");
  t::write_file(store / "p2" / "notes.json", "{}\n");
  t::write_file(store / "top.jsonl", "{}\n");
  auto hits = tp::store_listing(store);
  std::vector<std::string> names;
  for (const auto& h : hits) names.push_back(h.path.lexically_relative(store).string());
  EXPECT_EQ(names, (std::vector<std::string>{"p1/" + a + ".jsonl", "p2/" + a + ".jsonl", "p2/" + b + ".jsonl"}));
  // "aa" prefixes two sessions: the first in path order, no file opened.
  EXPECT_EQ(tp::choose_from(hits, "aa"), store / "p1" / (a + ".jsonl"));
  EXPECT_EQ(tp::choose_from(hits, b), store / "p2" / (b + ".jsonl"));
  // Two copies of a: the older one holds the user turn and wins.
  fs::last_write_time(store / "p1" / (a + ".jsonl"), fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(tp::choose_from(hits, a), store / "p1" / (a + ".jsonl"));
  // Without a conversational copy the newest wins.
  t::write_file(store / "p1" / (a + ".jsonl"), "{\"type\":\"summary\"}\n");
  fs::last_write_time(store / "p1" / (a + ".jsonl"), fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(tp::choose_from(hits, a), store / "p2" / (a + ".jsonl"));
  EXPECT_EQ(tp::resolve_transcript(store, ""), std::nullopt);
  EXPECT_EQ(tp::choose_from(hits, "zz"), std::nullopt);

  auto resolve = tp::claude_transcript_paths(store);
  const std::string late = "bb11bb11-0000-4000-8000-000000000003";
  t::write_file(store / "p3" / (late + ".jsonl"), "{}\n");
  auto got = resolve({b, "", late, "nope"}).value();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{b, (store / "p2" / (b + ".jsonl")).string()},
                                                     {late, (store / "p3" / (late + ".jsonl")).string()}}));
  EXPECT_TRUE(resolve({}).value().empty());
}
