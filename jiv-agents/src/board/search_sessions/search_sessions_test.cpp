// The session directory over registry rows as the mux reads them from a real
// registry document in the test's own agents home.
#include "board/search_sessions/search_sessions.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::search_sessions {
namespace {

constexpr uint64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

std::vector<agents_view::RegistryAgent> rows_of(const std::string& agents) {
  testing::write_file(agents_view::registry_path(), "{\"agents\":[" + agents + "]}");
  auto text = agents_view::registry_text();
  EXPECT_TRUE(text) << (text ? "" : text.error());
  auto rows = text ? agents_view::derive_rows_counted(*text, kNow) : std::nullopt;
  EXPECT_TRUE(rows);
  return rows ? rows->rows : std::vector<agents_view::RegistryAgent>{};
}

TEST(SessionDirectory, EveryIdOfARowFindsItsFacts) {
  auto dir = SessionDirectory::from_registry(rows_of(R"(
    {"name":"ana","harness_session_id":"H1","jiv_id":"J1","session_id":"S-ignored","short_id":"ab12",
     "provider":"claude","observed_model":{"model":"opus"},"model":"sonnet",
     "spawn_provenance":{"owner":{"session_id":"P0"}},"spawned_by_session":"P1","status":"permanent-dead"},
    {"name":"bo","session_id":"S2","harness":"codex","model":"gpt","spawned_by_session":"P1","status":"running"},
    {"name":"cy","status":"exited"})"));
  // The row without any session id is not indexed.
  EXPECT_EQ(dir.entries.size(), 4u);
  const SessionEntry ana{"ana", {"H1", "J1", "ab12"}, std::nullopt, "opus", "claude", "P0", true};
  for (const char* id : {"H1", "J1", "ab12"}) {
    ASSERT_NE(dir.find(id), nullptr) << id;
    EXPECT_EQ(*dir.find(id), ana) << id;
  }
  // `session_id` stands in only when there is no `jiv_id`.
  EXPECT_EQ(dir.find("S-ignored"), nullptr);
  const SessionEntry bo{"bo", {"S2"}, std::nullopt, "gpt", "codex", "P1", false};
  ASSERT_NE(dir.find("S2"), nullptr);
  EXPECT_EQ(*dir.find("S2"), bo);
  EXPECT_EQ(dir.find("cy"), nullptr);
}

TEST(SessionDirectory, ALaterRowTakesOnlyTheIdItShares) {
  // The mux reader orders rows by name, so "old" comes before "zed".
  auto dir = SessionDirectory::from_registry(rows_of(R"(
    {"name":"zed","harness_session_id":"SHARED","jiv_id":"Z1","status":"running"},
    {"name":"old","harness_session_id":"SHARED","jiv_id":"O1","short_id":"o1","status":"exited"})"));
  ASSERT_NE(dir.find("SHARED"), nullptr);
  EXPECT_EQ(dir.find("SHARED")->name, "zed");
  EXPECT_FALSE(dir.find("SHARED")->ended);
  for (const char* id : {"O1", "o1"}) {
    ASSERT_NE(dir.find(id), nullptr) << id;
    EXPECT_EQ(dir.find(id)->name, "old") << id;
    EXPECT_TRUE(dir.find(id)->ended) << id;
  }
  EXPECT_EQ(dir.find("Z1")->name, "zed");
}

TEST(SessionDirectory, AnEmptyRegistryGivesAnEmptyDirectory) {
  EXPECT_TRUE(SessionDirectory::from_registry(rows_of("")).entries.empty());
}

}  // namespace
}  // namespace jiv::search_sessions
