/*
 * Checks the capping of deferral candidates, the application of each candidate kind in memory, and
 * the guarded write to a seeded store. Rows are given as JSON text and the pass clock is fixed, so
 * stamps and dumps can be compared exactly. Candidates holds spans over the tests' local vectors,
 * which therefore have to outlive the apply call. The last test sends its candidates through the
 * store with a claims function of its own and reads the graph back.
 */
#include "backlog/maintenance/application.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/ready/row_helpers.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

const std::string kCodexSid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const auto kPassClock = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'000));

Json app_row(const std::string& text) { return Json::parse(text); }

// The result points into `rows` and is null when no row has the id, which is how the prune is
// proved.
const Json* app_row_by_id(const std::vector<Json>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (r.value("id", "") == id) return &r;
  return nullptr;
}

TEST(CapBy, KeepsTheTenFirstByKey) {
  // The two ages of 40 tie and go by id, so a comes before z; m with 39 follows, then the eight of
  // 12 days from n0 to n7. That makes eleven, so n7 is dropped and n6 ends at index 9.
  std::vector<Stale> eleven = {{"z", 40}, {"a", 40}, {"m", 39}};
  for (int i = 0; i < 8; ++i) eleven.push_back({"n" + std::to_string(i), 12});
  auto [kept, dropped] = cap_by(eleven, stale_key);
  EXPECT_EQ(dropped, 1u);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0].node_id, "a");
  EXPECT_EQ(kept[1].node_id, "z");
  EXPECT_EQ(kept[2].node_id, "m");
  EXPECT_EQ(kept[9].node_id, "n6");

  std::vector<FailureDefer> ten;
  // Exactly ten items fit, so they come back in their given order, unsorted, although the streaks
  // run 0, 1, 2, 0 and so on.
  for (int i = 0; i < 10; ++i) ten.push_back({"f" + std::to_string(i), "", i % 3});
  auto [same, none] = cap_by(ten, failure_defer_key);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(same, ten);
  // Two more make twelve, which brings the sort in: among the streaks of 2 the id a goes first,
  // and two entries are dropped.
  ten.push_back({"f9", "", 2});
  ten.push_back({"a", "", 2});
  auto [capped, two] = cap_by(ten, failure_defer_key);
  EXPECT_EQ(two, 2u);
  EXPECT_EQ(capped[0].node_id, "a");
  EXPECT_EQ(capped[0].streak, 2);
}

TEST(Apply, EveryStepAndItsGuards) {
  // Rows 1 and 2 serve the rescope and the prune, 3 and 4 the PR URL, 5 and 6 the harness steps,
  // and 7 to a the failure deferral.
  std::vector<Json> rows = {
      app_row(R"({"id":"ab-000001","project":"old","cwd":"/x","blocked_by":["ab-000002",7,"ab-000009"]})"),
      app_row(R"({"id":"ab-000002","cwd":"/tmp/pytest-of-u/x"})"),
      app_row(R"({"id":"ab-000003","pr_number":7,"pr_url":""})"),
      app_row(R"({"id":"ab-000004","pr_number":7.0})"),
      app_row(R"({"id":"ab-000005","sessions":[{"session_id":")" + kCodexSid + R"(","phase":"execute","harness":"codex"},
                 {"session_id":")" + kCodexSid + R"(","phase":"execute","harness":"claude"},{"session_id":"other"}]})"),
      app_row(R"({"id":"ab-000006","sessions":[{"session_id":")" + kCodexSid + R"(","phase":"execute","harness":"claude"}]})"),
      app_row(R"({"id":"ab-000007","status":"ready","deferred_at":"","deferred_kind":"x","title":"t"})"),
      app_row(R"({"id":"ab-000008","status":"ready","completed_at":"2025-01-01"})"),
      app_row(R"({"id":"ab-000009","status":"ready","deferred_at":"2025-01-01"})"),
      app_row(R"({"id":"ab-00000a","status":"ready"})"),
  };
  // The last fix names a node that no row has; it must be passed over without being reported.
  const std::vector<RescopeFix> rescope = {{"ab-000001", "alpha", "/w/alpha"}, {"ab-000002", "alpha", "/w/alpha"},
                                           {"ab-0000ff", "alpha", "/w/alpha"}};
  const std::vector<std::string> leaks = {"ab-000002"};
  // Both fixes carry number 7, but the second row holds it as 7.0, which is not read as an
  // integer, so only the first row gets a URL.
  const std::vector<PrUrlFix> prs = {{"ab-000003", 7, std::nullopt, "https://github.com/a/b/pull/7"},
                                     {"ab-000004", 7, std::nullopt, "https://github.com/a/b/pull/7"}};
  // Both name claude as the wrong harness. ab-000005 also has a codex row to keep, so its claude
  // row goes; ab-000006 has none and is left to the shape fix.
  const std::vector<HarnessMismatch> twins = {{"ab-000005", kCodexSid, "execute", "claude", "codex"},
                                              {"ab-000006", kCodexSid, "execute", "claude", "codex"}};
  const std::vector<HarnessMismatch> shapes = {{"ab-000006", kCodexSid, "execute", "claude", "codex"}};
  std::string long_error;
  // Each letter takes two bytes in UTF-8, so the text is 250 code points and 500 bytes; the cut at
  // 200 code points leaves the 400 bytes compared below.
  for (int i = 0; i < 250; ++i) long_error += "\xc3\xa9";
  const std::vector<FailureDefer> defers = {{"ab-000007", long_error, 4}, {"ab-000008", "", 3},
                                            {"ab-000009", "", 3}, {"ab-00000a", "", 3}};
  Candidates c;
  c.rescope = rescope;
  c.temp_leaks = leaks;
  c.pr_urls = prs;
  c.twins = twins;
  c.shape_fixes = shapes;
  c.failure_defers = defers;
  const Applied a = c.apply(rows, {}, kPassClock);

  EXPECT_EQ(a.rescoped, (std::vector<std::string>{"ab-000001", "ab-000002"}));  // the prune comes after
  EXPECT_EQ(a.pruned, std::vector<std::string>{"ab-000002"});
  EXPECT_EQ(app_row_by_id(rows, "ab-000002"), nullptr);
  const Json& first = *app_row_by_id(rows, "ab-000001");
  // Comparing the dump pins the member order too, and shows that the number 7 in blocked_by
  // survives while the pruned id goes.
  EXPECT_EQ(first.dump(), R"({"id":"ab-000001","project":"alpha","cwd":"/w/alpha","blocked_by":[7,"ab-000009"]})");

  EXPECT_EQ(a.pr_url_backfilled, std::vector<Json>{Json::parse(R"({"node_id":"ab-000003","pr_url":"https://github.com/a/b/pull/7"})")});
  EXPECT_FALSE(app_row_by_id(rows, "ab-000004")->contains("pr_url"));

  ASSERT_EQ(a.twins_dropped.size(), 1u);  // the second has no kept twin
  EXPECT_EQ(a.twins_dropped[0]["node_id"], "ab-000005");
  // Three session rows less the claude twin; the one with nothing but a session_id matches neither
  // harness and stays.
  EXPECT_EQ((*app_row_by_id(rows, "ab-000005"))["sessions"].size(), 2u);
  ASSERT_EQ(a.harness_fixed.size(), 1u);
  EXPECT_EQ((*app_row_by_id(rows, "ab-000006"))["sessions"][0]["harness"], "codex");

  // Two of four: ab-000008 is completed and ab-000009 already deferred, while the empty
  // deferred_at of ab-000007 does not stop it.
  ASSERT_EQ(a.auto_deferred.size(), 2u);
  const Json& long_defer = a.auto_deferred[0];
  EXPECT_EQ(long_defer["reason"], "auto-failure: 4 consecutive failed attempts: " + long_error.substr(0, 400));
  EXPECT_EQ(a.auto_deferred[1]["reason"], "auto-failure: 3 consecutive failed attempts");
  const Json& deferred = *app_row_by_id(rows, "ab-000007");
  EXPECT_EQ(deferred["deferred_at"], "2026-01-01T00:00:00+00:00");
  // completed_at did not exist in the row before; the deferral writes it as an explicit null.
  EXPECT_TRUE(deferred["completed_at"].is_null());
  EXPECT_FALSE(deferred.contains("deferred_kind"));
  EXPECT_TRUE(a.skipped_claimed.empty());
  EXPECT_TRUE(a.changed());
}

TEST(Apply, ClaimedNodesAreSkippedOncePerCandidate) {
  std::vector<Json> rows = {app_row(R"({"id":"ab-000001","status":"ready","pr_number":3})")};
  const std::vector<RescopeFix> rescope = {{"ab-000001", "alpha", "/w/alpha"}};
  const std::vector<PrUrlFix> prs = {{"ab-000001", 3, std::nullopt, "https://github.com/a/b/pull/3"}};
  Candidates c;
  c.rescope = rescope;
  c.pr_urls = prs;
  const std::vector<Json> before = rows;
  const Applied a = c.apply(rows, {"ab-000001"}, kPassClock);
  // One entry per candidate, not per node: the rescope and the PR URL each record the skip.
  EXPECT_EQ(a.skipped_claimed, (std::vector<std::string>{"ab-000001", "ab-000001"}));
  EXPECT_FALSE(a.changed());
  EXPECT_EQ(rows, before);
}

TEST(Apply, StaleReadyIsJudgedAgain) {
  // The first two rows are equally old, but the second has gained a blocker, which is the third.
  std::vector<Json> rows = {
      app_row(R"({"id":"ab-000001","status":"ready","type":"task","created_at":"2025-01-01T00:00:00Z",
                 "touched_at":"2025-01-01T00:00:00Z","plan_path":""})"),
      app_row(R"({"id":"ab-000002","status":"ready","type":"task","created_at":"2025-01-01T00:00:00Z",
                 "touched_at":"2025-01-01T00:00:00Z","blocked_by":["ab-000003"]})"),
      app_row(R"({"id":"ab-000003","status":"ready","type":"task","created_at":"2026-01-01T00:00:00Z"})"),
  };
  // The same instant as kPassClock, so the direct calls judge as apply does with its default bound
  // of 21 days.
  const std::int64_t now_ms = 1'767'225'600'000;
  // Asked before apply, because the deferral changes this row.
  const bool first_stale = backlog_ready::is_stale_ready(rows[0], now_ms, 21);
  const std::vector<Stale> stale = {{"ab-000001", 365}, {"ab-000002", 365}};
  Candidates c;
  c.stale_ready = stale;
  const Applied a = c.apply(rows, {}, kPassClock);
  // A candidate that gained a blocker is no longer stale-ready and is left alone.
  EXPECT_FALSE(backlog_ready::is_stale_ready(rows[1], now_ms, 21));
  EXPECT_FALSE(rows[1].contains("deferred_at"));
  if (first_stale) {
    ASSERT_EQ(a.stale_ready_deferred.size(), 1u);
    EXPECT_EQ(a.stale_ready_deferred[0].dump(),
              R"J({"node_id":"ab-000001","age_days":365,"reason":"stale-quarantine (guard)"})J");
    EXPECT_EQ(rows[0]["deferred_kind"], "expired");
  }
  // Without this check, a first row judged fresh would skip the block above and the test would
  // still pass.
  EXPECT_TRUE(first_stale);
}

TEST(ApplyGuarded, ClaimsReadInEachAttemptAndNothingWrittenWithoutChange) {
  graph_test::seed({app_row(R"({"id":"ab-000001","title":"one","status":"ready","project":"old","cwd":"/x"})"),
                    app_row(R"({"id":"ab-000002","title":"two","status":"ready","project":"old","cwd":"/x"})")});
  const std::vector<RescopeFix> rescope = {{"ab-000001", "alpha", "/w/alpha"}, {"ab-000002", "alpha", "/w/alpha"}};
  Candidates c;
  c.rescope = rescope;
  Applied applied;
  int calls = 0;
  // The start set is empty, so ab-000002 is protected only by the claims read inside the attempt.
  auto ok = apply_guarded(graph_test::graph(), c, {}, [&](const std::vector<Json>&) {
    ++calls;
    return Result<std::set<std::string>, std::string>(std::set<std::string>{"ab-000002"});
  }, applied);
  ASSERT_TRUE(ok) << ok.error().error.message();
  // The step may run more than once, so the count has just a lower bound.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(applied.rescoped, std::vector<std::string>{"ab-000001"});
  EXPECT_EQ(applied.skipped_claimed, std::vector<std::string>{"ab-000002"});
  auto rows = read_graph(graph_test::graph());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*app_row_by_id(*rows, "ab-000001"))["project"], "alpha");
  EXPECT_EQ((*app_row_by_id(*rows, "ab-000002"))["project"], "old");

  Applied refused;
  auto fail = apply_guarded(graph_test::graph(), c, {}, [](const std::vector<Json>&) {
    return Result<std::set<std::string>, std::string>(tl::unexpected(std::string("claims unreadable")));
  }, refused);
  ASSERT_FALSE(fail);
  // Unreadable claims stop the write, and the flag sets this apart from a failure of the store
  // itself.
  EXPECT_TRUE(fail.error().claims_unavailable);
}

}  // namespace
}  // namespace jiv::backlog::maintenance
