/*
 * Tests the reduction of idle rows to watches and the lookup of a watch for a harness session.
 * Rows are built by one helper that fills in a valid session and expiry, so each case spells out
 * just the members it is about. The cases cover which row wins within a session, which rows are
 * dropped, how absent or blank members are read, and when a found watch stops counting.
 */
#include "drivers/codex/codex_watch.h"

#include <gtest/gtest.h>

namespace jiv::codex_watch {
namespace {

using watch_expiry::Evidence;
using watch_expiry::Json;

constexpr std::int64_t kNow = 1'800'000'000'000;

// Builds a row that passes the expiry check by default, one minute after kNow; a case that brings
// its own expires_at_ms keeps it, which is how the malformed expiries below get through.
Evidence idle(std::string session, std::int64_t t, std::uint64_t line, Json data) {
  Evidence e;
  e.type = "loop_check_watch_idle";
  e.session_id = session;
  e.time_ms = t;
  e.index = line;
  data["session_id"] = session;
  if (!data.contains("expires_at_ms")) data["expires_at_ms"] = kNow + 60'000;
  e.data = std::move(data);
  e.event_id = "sha256:" + std::to_string(t) + "-" + std::to_string(line);
  return e;
}

TEST(SettleWatches, KeepsTheLatestWatchOfEachSessionInSessionOrder) {
  std::vector<Evidence> rows = {
      idle("zz", 300, 1, {{"harness", "claude"}, {"blocker", "ci"}}),
      idle("aa", 200, 2, {{"harness", "claude"}, {"node", "n1"}}),
      idle("aa", 100, 7, {{"harness", "claude"}, {"node", "stale"}}),  // later line, earlier time
      idle("aa", 200, 3, {{"harness", "pi"}, {"node", "n2"}}),         // same time, later line
  };
  auto ws = settle_watches(rows);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].session_id, "aa");
  EXPECT_EQ(ws[0].node, "n2");
  EXPECT_EQ(ws[0].event_line, 3u);
  EXPECT_EQ(ws[0].harness, "pi");
  EXPECT_EQ(ws[1].session_id, "zz");
}

TEST(SettleWatches, ReadsEachMemberByItsRule) {
  struct Case {
    const char* name;
    Json data;
    bool kept;
  };
  // The expiry must be an integer that fits in int64: 9223372036854775808 is one above the
  // largest. A negative expiry is well formed and kept, since nothing is compared with the clock
  // at this step.
  std::vector<Case> cases = {
      {"codex without thread", {{"harness", "codex"}}, false},
      {"codex with blank thread", {{"harness", "codex"}, {"codex_thread_id", "   "}}, false},
      {"codex with thread", {{"harness", "codex"}, {"codex_thread_id", "th"}}, true},
      {"claude without thread", {{"harness", "claude"}}, true},
      {"harness in capitals", {{"harness", "Codex"}, {"codex_thread_id", "th"}}, false},
      {"other harness", {{"harness", "cursor-agent"}}, false},
      {"no harness", Json::object(), false},
      {"expiry as text", {{"harness", "pi"}, {"expires_at_ms", "1"}}, false},
      {"expiry as fraction", {{"harness", "pi"}, {"expires_at_ms", 1.5}}, false},
      {"expiry past int64", {{"harness", "pi"}, {"expires_at_ms", 9223372036854775808ULL}}, false},
      {"negative expiry", {{"harness", "pi"}, {"expires_at_ms", -5}}, true},
  };
  for (auto& c : cases) EXPECT_EQ(settle_watches({idle("s", 1, 1, c.data)}).size(), c.kept ? 1u : 0u) << c.name;

  auto w = settle_watches({idle("s", 1, 1,
                                {{"harness", "claude"},
                                 {"codex_thread_id", "ignored"},
                                 {"reason", "   "},
                                 {"task_id", ""},
                                 {"pr", 12},
                                 {"cwd", "/r"}})});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].codex_thread_id, std::nullopt);
  EXPECT_EQ(w[0].blocker, "unknown");
  EXPECT_EQ(w[0].reason, std::nullopt);
  EXPECT_EQ(w[0].task_id, "");
  EXPECT_EQ(w[0].pr, 12);
  EXPECT_EQ(w[0].cwd, "/r");

  Evidence other = idle("s", 1, 1, {{"harness", "pi"}});
  other.type = "loop_check";
  EXPECT_TRUE(settle_watches({other}).empty());
  // A fresh row is built so that the missing session id is the one reason left for dropping it.
  other = idle("s", 1, 1, {{"harness", "pi"}});
  other.session_id.reset();
  EXPECT_TRUE(settle_watches({other}).empty());
}

TEST(SettleWatches, ARowMatchesByThreadOrSessionWhileUnexpiredAndCurrent) {
  Evidence codex = idle("sess", 100, 1, {{"harness", "codex"}, {"codex_thread_id", "thr"}, {"expires_at_ms", kNow + 1}});
  std::vector<Evidence> rows = {codex};
  auto ws = settle_watches(rows);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_TRUE(watch_for_row(ws, "thr", kNow, rows));
  EXPECT_TRUE(watch_for_row(ws, "sess", kNow, rows));
  EXPECT_FALSE(watch_for_row(ws, "other", kNow, rows));
  EXPECT_FALSE(watch_for_row(ws, "thr", kNow + 1, rows)) << "expiring now is not in the future";

  // The watch list is not rebuilt after this row is added, so the changed answer comes from the
  // rows passed to the lookup: the exit at 200 is later than the watch at 100.
  Evidence exited;
  exited.type = "agent_exited";
  exited.session_id = "sess";
  exited.time_ms = 200;
  exited.index = 2;
  rows.push_back(exited);
  EXPECT_FALSE(watch_for_row(ws, "thr", kNow, rows)) << "a later exit ends the watch";
}

}  // namespace
}  // namespace jiv::codex_watch
