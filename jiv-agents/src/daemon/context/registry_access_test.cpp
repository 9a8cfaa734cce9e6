#include "daemon/context/registry_access.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/registry_read.h"
#include "registry/state/store_reset.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::daemon {
namespace {

std::filesystem::path agents_registry() { return paths::AgentsHome::from_env().registry_json(); }

void add_live_row(const std::string& name) {
  ASSERT_OK(state::update_registry(agents_registry(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.harness = "codex";
    e.harness_session_id = name + "-0000-4000-8000-000000000000";
    e.status = state::AgentStatus::Live;
    r.agents.push_back(e);
  }));
}

TEST(RegistryAccess, QuickLookNeverAnswersWithACopyOlderThanTheStore) {
  add_live_row("a");
  auto loaded = load_registry_cached(agents_registry());
  ASSERT_OK(loaded);
  ASSERT_EQ((*loaded)->agents.size(), 1u);
  // Confirmed once against the revision, then answered from the confirmation.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peek_registry_cached(agents_registry()), *loaded) << i;

  add_live_row("b");
  EXPECT_EQ(peek_registry_cached(agents_registry()), nullptr);
  auto reloaded = load_registry_cached(agents_registry());
  ASSERT_OK(reloaded);
  ASSERT_EQ((*reloaded)->agents.size(), 2u);
  EXPECT_EQ(peek_registry_cached(agents_registry()), *reloaded);

  // A commit elsewhere in the store that leaves the registry's revision alone
  // costs a look, not the copy.
  auto db = *registry_read::database_path(agents_registry());
  auto raw = store_conn::open_write(db);
  ASSERT_OK(raw);
  ASSERT_OK(raw->exec("CREATE TABLE IF NOT EXISTS elsewhere(x); INSERT INTO elsewhere VALUES (1)"));
  EXPECT_EQ(peek_registry_cached(agents_registry()), *reloaded);
  EXPECT_EQ(peek_registry_cached(agents_registry()), *reloaded);

  // A registry commit that bypasses this program's store code (another build,
  // plain SQL) is seen at once as well.
  ASSERT_OK(raw->exec("UPDATE registry_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'revision'"));
  EXPECT_EQ(peek_registry_cached(agents_registry()), nullptr);
}

// The reset warning belongs to the store at a revision: every request served
// from the cache or the quick look leaves it for the answer, as the load did,
// and it goes with the revision that ends the reset.
TEST(RegistryAccess, ACachedRegistryKeepsTheStoresResetWarning) {
  add_live_row("a");
  auto db = *registry_read::database_path(agents_registry());
  auto raw = store_conn::open_write(db);
  ASSERT_OK(raw);
  ASSERT_OK(
      raw->exec("INSERT INTO registry_meta(key,value) VALUES ('reset','{\"detected_at\":\"2026-01-01T00:00:00.000Z\","
                "\"journal\":\"/j/events.db\",\"journal_rows\":2,\"rows\":1,\"missing\":[\"session:gone\"]}');"
                "UPDATE registry_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'revision'"));
  const std::string warning = "jiv agents: registry store " + db.string() +
                              " came up without 1 of the 2 rows the agents journal /j/events.db shows held (reset "
                              "found 2026-01-01T00:00:00.000Z); restore them with `jiv-agents registry-commit`";
  (void)registry_store::take_reset_note();
  ASSERT_OK(load_registry_cached(agents_registry()));
  EXPECT_EQ(registry_store::take_reset_note(), warning);
  ASSERT_OK(load_registry_cached(agents_registry()));  // from the cache
  EXPECT_EQ(registry_store::take_reset_note(), warning);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(peek_registry_cached(agents_registry()), nullptr);
    EXPECT_EQ(registry_store::take_reset_note(), warning) << i;
  }
  ASSERT_OK(
      raw->exec("DELETE FROM registry_meta WHERE key = 'reset';"
                "UPDATE registry_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'revision'"));
  EXPECT_EQ(peek_registry_cached(agents_registry()), nullptr);
  ASSERT_OK(load_registry_cached(agents_registry()));
  EXPECT_EQ(registry_store::take_reset_note(), std::nullopt);
  ASSERT_NE(peek_registry_cached(agents_registry()), nullptr);
  EXPECT_EQ(registry_store::take_reset_note(), std::nullopt);
}

TEST(RegistryAccess, QuickLookKnowsNothingBeforeAFullLoad) {
  add_live_row("a");
  EXPECT_EQ(peek_registry_cached(testing::tree() / "elsewhere/agents/registry.json"), nullptr);
}

// A client learns from the code whether trying again can help.
TEST(RegistryAccess, EachRegistryErrorAnswersWithItsCode) {
  using protocol::ErrorCode;
  struct Case {
    state::StateError e;
    ErrorCode code;
  } cases[] = {
      {state::StateError::busy("registry store r: database is locked"), ErrorCode::busy},
      {state::StateError::invariant("registry store r: disk I/O error"), ErrorCode::internal},
      {state::StateError::unsupported_schema(99, 40), ErrorCode::schema_mismatch},
      {state::StateError::cancelled("stop"), ErrorCode::shutting_down},
  };
  for (const auto& c : cases) EXPECT_EQ(state_error_code(c.e), c.code) << c.e.message();
}

}  // namespace
}  // namespace jiv::daemon
