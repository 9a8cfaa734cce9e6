#include "daemon/core/registry_access.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/registry_read.h"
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

TEST(RegistryAccess, QuickLookKnowsNothingBeforeAFullLoad) {
  add_live_row("a");
  EXPECT_EQ(peek_registry_cached(testing::tree() / "elsewhere/agents/registry.json"), nullptr);
}

}  // namespace
}  // namespace jiv::daemon
