// A shared slot's saved-login health as the slot cutover reads it, with the
// vault's real operations over a test state root and a test live directory.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_vault.h"
#include "os/file_lock/file_lock.h"

namespace jiv::claude_vault {
namespace {

namespace t = jiv::testing;

struct NoLiveClaude : SystemExternal {
  using SystemExternal::SystemExternal;
  std::vector<LiveClaude> live_claude() override { return {}; }
  RefreshResult refresh(const std::string&) override {
    ++refreshes;
    return RefreshFailure::dead;
  }
  int refreshes = 0;
};

std::string blob(const std::string& refresh, std::int64_t expires_at) {
  return R"({"claudeAiOauth":{"accessToken":"at","refreshToken":")" + refresh + R"(","expiresAt":)" +
         std::to_string(expires_at) + "}}";
}

TEST(StoredHealth, TheLiveOwnerFreshExpiredMissingAndUnprovenSlots) {
  const fs::path state = t::tree() / "state", live = t::tree() / "live";
  t::EnvScope env({{"JIV_STATE_DIR", state.string()}, {"CLAUDE_CONFIG_DIR", live.string()}});
  const std::int64_t later = now_ms() + 86'400'000;
  t::write_file(live / ".credentials.json", blob("rt-live", later - 5));
  t::write_file(state / "providers" / "owner" / "blob", blob("rt-live", 1));
  t::write_file(state / "providers" / "spare" / "blob", blob("rt-spare", later));
  t::write_file(state / "providers" / "stale" / "blob", blob("rt-stale", 1));
  t::write_file(state / "providers" / "tokenless" / "blob", R"({"claudeAiOauth":{"accessToken":"at"}})");
  struct Case {
    const char* id;
    std::optional<std::string> want;
    int refreshes;
  } cases[] = {
      {"owner", "slot-owner", 0},  // expired, but it is the login in use: never refreshed here
      {"spare", "fresh", 0},
      {"stale", "dead", 1},
      {"missing", "record-missing", 0},
      {"tokenless", "unproven", 0},
      {"../owner", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    NoLiveClaude ext(Endpoints{}, false);
    EXPECT_EQ(stored_health_with(ext, t::tree(), c.id), c.want) << c.id;
    EXPECT_EQ(ext.refreshes, c.refreshes) << c.id;
  }
}

TEST(StoredHealth, AVaultLockHeldElsewhereGivesNoAnswerWithoutWaiting) {
  const fs::path state = t::tree() / "state";
  t::EnvScope env({{"JIV_STATE_DIR", state.string()}, {"CLAUDE_CONFIG_DIR", (t::tree() / "live").string()}});
  t::write_file(state / "providers" / "spare" / "blob", blob("rt-spare", now_ms() + 86'400'000));
  auto held = file_lock::lock_exclusive(state / "providers" / ".switch.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  NoLiveClaude ext(Endpoints{}, false);
  EXPECT_EQ(stored_health_with(ext, t::tree(), "spare"), std::nullopt);
  held->release();
  EXPECT_EQ(stored_health_with(ext, t::tree(), "spare"), "fresh");
}

TEST(StoredHealth, TheStateRootOfTheCheck) {
  const fs::path project = t::tree() / "proj";
  t::EnvScope env({{"JIV_STATE_DIR", std::nullopt},
                   {"HOME", (t::tree() / "home").string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "none" / "config.toml").string()},
                   {"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}});
  EXPECT_EQ(health_state_root(project), t::tree() / "home" / ".jiv");
  t::write_file(project / ".jiv" / "config.toml", "state_dir = \"~/elsewhere/jiv\"\n");
  EXPECT_EQ(health_state_root(project), t::tree() / "home" / "elsewhere/jiv");
  t::write_file(project / ".jiv" / "config.toml", "state_dir = \"/srv/jiv\"\n");
  EXPECT_EQ(health_state_root(project), fs::path("/srv/jiv"));
  t::EnvScope set({{"JIV_STATE_DIR", (t::tree() / "s").string()}});
  EXPECT_EQ(health_state_root(project), t::tree() / "s");
}

}  // namespace
}  // namespace jiv::claude_vault
