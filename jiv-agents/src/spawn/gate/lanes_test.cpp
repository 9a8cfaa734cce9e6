/*
 * Checks `watched_ids` against a journal written into a temporary tree: which parked sessions it
 * reports, and what it answers when a row cannot be parsed.
 */
#include "spawn/gate/lanes.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::spawn_gate_lanes {
namespace {

namespace fs = std::filesystem;

// `extra` lands directly after the last field, so it has to bring its own leading comma. The
// expiry is 1 ms after the epoch, yet the ci row is still expected to count.
std::string idle_row(const std::string& session, const std::string& blocker, const std::string& extra = "") {
  auto ts = time_text::rfc3339_ms(time_text::now() - std::chrono::minutes(1));
  return fmt::format(
      R"({{"v":1,"ts":"{}","type":"loop_check_watch_idle","source":"hook","data":{{"session_id":"{}","blocker":"{}","expires_at_ms":1{}}}}})",
      ts, session, blocker, extra);
}

TEST(WatchedIds, ParkedSessionsAndTheirThreadsComeFromTheGlobalJournal) {
  // The journal belongs in the parent of the agents home, which is where the lookup from the
  // registry path finds it.
  fs::path home = testing::tree() / "root" / "agents";
  fs::create_directories(home);
  testing::write_file(home.parent_path() / "events.jsonl",
                      idle_row("s-ci", "ci", R"(,"codex_thread_id":"thr-1")") + "\n" + idle_row("s-local", "local") + "\n");
  std::vector<std::string> warnings;
  auto ids = watched_ids(home / "registry.json", warnings);
  // The ci row gives two keys, its session and its Codex thread; the row blocked on `local` gives
  // none.
  std::map<std::string, std::string> want = {{"s-ci", "ci"}, {"thr-1", "ci"}};
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(warnings.empty());
}

TEST(WatchedIds, AnUnreadableWindowCountsWatchedWorkersAndSaysSo) {
  fs::path home = testing::tree() / "bad" / "agents";
  fs::create_directories(home);
  testing::write_file(home.parent_path() / "events.jsonl", "{not json\n");
  std::vector<std::string> warnings;
  EXPECT_TRUE(watched_ids(home / "registry.json", warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("watch idles unreadable (watch expiry event row is invalid: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); watched workers counted"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace jiv::spawn_gate_lanes
