#include "drivers/codex/codex_store.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::codex_store {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& p, time_t secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(CodexHome, EnvironmentOrder) {
  struct Case {
    std::optional<std::string> codex_home, home;
    std::optional<fs::path> want;
  } cases[] = {
      {"/c", "/h", fs::path("/c")},
      {"", "/h", fs::path("/h/.codex")},
      {std::nullopt, "/h", fs::path("/h/.codex")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::EnvScope env({{"CODEX_HOME", c.codex_home}, {"HOME", c.home}});
    EXPECT_EQ(codex_home(), c.want);
  }
}

TEST(CodexSessions, RolloutsNewestFirstWithTheirSessionIds) {
  const fs::path s = testing::tree() / "sessions";
  const fs::path a = s / "2026/01/01/rollout-2026-01-01T00-00-00-aaaaaaaa-0000-7000-8000-000000000001.jsonl";
  const fs::path b = s / "2026/01/02/rollout-2026-01-02T00-00-00-bbbbbbbb-0000-7000-8000-000000000002.jsonl";
  const fs::path odd = s / "rollout-short.jsonl";
  const fs::path deep = s / "1/2/3/4/5/6/rollout-2026-01-03T00-00-00-cccccccc-0000-7000-8000-000000000003.jsonl";
  for (const auto& p : {a, b, odd, deep}) testing::write_file(p, "{}\n");
  testing::write_file(s / "2026/01/01/notes.jsonl", "{}\n");
  const time_t now = time(nullptr);
  set_mtime(a, now - 10 * 86400);
  set_mtime(b, now - 86400);
  set_mtime(odd, now - 2 * 86400);

  auto all = codex_sessions(s, 0);
  ASSERT_EQ(all.size(), 3u);  // the file six levels down is past the walk
  EXPECT_EQ(all[0].session_id, "bbbbbbbb-0000-7000-8000-000000000002");
  EXPECT_EQ(all[1].session_id, "rollout-short");
  EXPECT_EQ(all[2].session_id, "aaaaaaaa-0000-7000-8000-000000000001");
  EXPECT_EQ(all[2].path, a);
  EXPECT_EQ(all[2].size, 3u);

  auto recent = codex_sessions(s, 5);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].session_id, "rollout-short");

  EXPECT_TRUE(codex_sessions(testing::tree() / "missing", 0).empty());
}

TEST(CodexRollout, FoundBySessionIdUnderTheGivenHome) {
  const fs::path home = testing::tree() / "codex";
  const std::string id = "aaaaaaaa-0000-7000-8000-000000000001";
  const fs::path a = home / ("sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + id + ".jsonl");
  testing::write_file(a, "{}\n");
  EXPECT_EQ(codex_rollout_path(home, id), a);
  EXPECT_EQ(codex_rollout_path(home, "bbbbbbbb-0000-7000-8000-000000000002"), std::nullopt);
  EXPECT_EQ(codex_rollout_path(home, ""), std::nullopt);
  testing::EnvScope env("CODEX_HOME", home.string());
  EXPECT_EQ(codex_rollout_path(std::nullopt, id), a);
}

}  // namespace
}  // namespace jiv::codex_store
