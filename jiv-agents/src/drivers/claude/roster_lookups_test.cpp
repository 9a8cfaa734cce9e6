/*
 * Checks the lookups against hand-built snapshots, a parsed roster text and a fake `claude`
 * program. The first three tests work in memory. The last one points the binary, home and settings
 * variables away from the real ones, then tells from the fake's call log whether a listing ran.
 */
#include "drivers/claude/roster_lookups.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_roster;

namespace {

TEST(RosterLookups, WarningTextJoinsInOrder) {
  ClaudeAgentsSnapshot s;
  EXPECT_EQ(warning_text(s), "");
  s.warnings = {"first", "second"};
  EXPECT_EQ(warning_text(s), "first; second");
}

TEST(RosterLookups, ShortIdsOnlyFromAKnownSnapshot) {
  ClaudeAgentsSnapshot s;
  s.rows = {ClaudeAgentRow::make("aa", "running"), ClaudeAgentRow::make("bb", "done")};
  EXPECT_EQ(snapshot_short_ids(s), (std::vector<std::string>{"aa", "bb"}));
  // The rows stay in place, so the empty result comes from the flag alone.
  s.unknown = true;
  EXPECT_TRUE(snapshot_short_ids(s).empty());
}

TEST(RosterLookups, WorkerFiltersBySessionIdAndByShortId) {
  auto roster = ClaudeRoster::parse(R"({"proto":1,"supervisorPid":5,"workers":{
      "k1":{"sessionId":"abc-def","pid":11},
      "k2":{"sessionId":"abc","pid":12},
      "k3":{"sessionId":"abc-xyz","pid":13},
      "k4":{"sessionId":"abcd-1","pid":14}}})");
  ASSERT_TRUE(roster.has_value()) << roster.error().message();
  // Reduces workers to their pids, which are distinct in this roster, so one comparison checks
  // both the selection and its order.
  auto pids = [](const std::vector<std::reference_wrapper<const RosterWorker>>& ws) {
    std::vector<uint32_t> out;
    for (const auto& w : ws) out.push_back(w.get().pid.value_or(0));
    return out;
  };
  // The part before the first "-" must match whole: "abc" has no dash and counts entirely, while
  // "abcd-1" has the short id "abcd" and is not matched by its prefix.
  EXPECT_EQ(pids(workers_by_short_id(*roster, "abc")), (std::vector<uint32_t>{11, 12, 13}));
  EXPECT_EQ(pids(workers_by_short_id(*roster, "abcd")), (std::vector<uint32_t>{14}));
  EXPECT_EQ(pids(workers_by_session_id(*roster, "abc-def")), (std::vector<uint32_t>{11}));
  EXPECT_TRUE(workers_by_session_id(*roster, "").empty());
  EXPECT_TRUE(workers_by_session_id(*roster, "ABC-DEF").empty());
}

TEST(RosterLookups, RemovalDirectoryRunsNoListingWithoutIsolatedAccounts) {
  t::EnvScope env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"CLAUDE_CONFIG_DIR", std::nullopt},
                   {"HOME", (t::tree() / "h").string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  auto none = removal_config_dir_for_short_id("ab12cd34");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(t::tree() / "fake" / "calls.jsonl"));

  // With an account configured the listing runs; a short id no row has runs in the default one.
  auto work = t::tree() / "work";
  t::write_file(t::tree() / "h" / ".jiv" / "config.toml",
                "[[accounts.records]]\nid='work'\nconfig_dir='" + work.string() + "'\n");
  t::write_file(work / "jobs" / "ffff0000" / "state.json", R"({"state":"running"})");
  EXPECT_EQ(removal_config_dir_for_short_id("ffff0000").value(), work);
  // An id without a row is a success with no path, not an error.
  EXPECT_EQ(removal_config_dir_for_short_id("99999999").value(), std::nullopt);
  EXPECT_TRUE(fs::exists(t::tree() / "fake" / "calls.jsonl"));
}

}  // namespace
