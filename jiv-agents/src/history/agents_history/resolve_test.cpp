/*
 * Checks target resolution and the per-session lookups on records built in memory. Each test
 * starts from no_records(), fills only the sources it needs and compares the resulting ids,
 * including their order and spelling. The cases cover the three kinds of target, the order in
 * which sources are searched, the merging of ids and times, and what a live registry row hides.
 */
#include "history/agents_history/resolve.h"

#include <gtest/gtest.h>

#include "history/agents_history/testing/records.h"

namespace jiv::agents_history::resolve {
namespace {

using agents_history::testing::doc;
using agents_history::testing::doc_rows;
using agents_history::testing::no_records;

// The file name matters only to the ordering test, which reads the order back from the paths.
Receipt receipt(std::string_view text, std::string name = "r.json") { return Receipt{name, doc(text)}; }

using Ids = std::vector<std::string>;

// Both graph rows match "ab-12cd" once hyphens and case are ignored, but the second matches
// exactly and so shuts out the first.
TEST(HistoryResolve, NodesMatchExactlyFirstAndHyphenBlindPerSource) {
  auto s = no_records();
  s.graph = doc_rows(R"([{"id":"AB12CD","sessions":[{"session_id":"s-loose","started_at":"2026-01-01"}]},
                     {"id":"ab-12cd","sessions":[{"session_id":"s-exact","started_at":"2026-01-02"}]}])");
  // The entries hold only "unresolved:" markers, so they name no session and go to ledger_rows.
  s.ledger = doc_rows(R"([{"node":"ab-12cd","sessions":["unresolved:no-harness-session"],"completed":"x"},
                      {"node":"AB12CD","sessions":["unresolved:no-harness-session"]},
                      {"node":"ab-12cd","sessions":["unresolved:no-harness-session"],"completed":"x"}])");
  const auto r = resolve("ab-12cd", s);
  EXPECT_EQ(r.sessions, Ids{"s-exact"});
  ASSERT_EQ(r.ledger_rows.size(), 1u) << "two deep-equal ledger rows are one, and the loose one is not taken";
  EXPECT_EQ(r.ledger_rows[0]["node"], "ab-12cd");
  EXPECT_FALSE(r.repo_slug_unresolved);

  // Only the loose row: it is found through the fallback.
  s.graph = doc_rows(R"([{"id":"AB12CD","sessions":[{"session_id":"s-loose"}]}])");
  EXPECT_EQ(resolve("ab-12cd", s).sessions, Ids{"s-loose"});
}

// The registry is not among the sources that make a node known, so the text falls through to the
// session search, where its eight characters select the longer id.
TEST(HistoryResolve, ANodeShapedTextNoSourceKnowsIsASessionHandle) {
  auto s = no_records();
  s.registry = doc_rows(R"([{"harness_session_id":"a1b2c3d4-0000-1111","status":"running","created_at":"t1"}])");
  EXPECT_EQ(resolve("a1b2c3d4", s).sessions, Ids{"a1b2c3d4-0000-1111"});
}

// The "-x" session has 2026-01-05 from an event and 2026-01-09 from the graph, so it leads with
// the latter, ahead of "-y" at 2026-01-01. The last two have no time and are ordered by lowercased
// id, "-a" before "-b", although "-b" is recorded first.
TEST(HistoryResolve, OneSessionPerCaseFoldedIdWithTheGreatestTimeNewestFirst) {
  auto s = no_records();
  s.events = doc_rows(R"([{"type":"agent_spawned","ts":"2026-01-05","data":{"session_id":"ABCDEF01-x"}},
                      {"type":"agent_spawned","ts":"2026-01-01","data":{"session_id":"abcdef01-y"}},
                      {"type":"agent_spawned","data":{"session_id":"abcdef01-b"}},
                      {"type":"agent_spawned","data":{"session_id":"ABCDEF01-a"}}])");
  s.graph = doc_rows(R"([{"id":"n1","sessions":[{"session_id":"abcdef01-X","ended_at":"2026-01-09"}]}])");
  const auto r = resolve("abcdef01", s);
  EXPECT_EQ(r.sessions, (Ids{"abcdef01-X", "abcdef01-y", "ABCDEF01-a", "abcdef01-b"}))
      << "the graph is searched before the events, so its spelling is the first recorded";
}

// While the row runs, the first receipt is dropped because its name is taken and the second
// because its session is live; "live-1" comes from the registry row alone.
TEST(HistoryResolve, ALiveNameHidesEarlierReceiptsAndALiveSessionItsOwn) {
  auto s = no_records();
  s.receipts = std::vector<Receipt>{receipt(R"({"row_name":"ada","harness_session_id":"old-1","reaped_at":"2025"})"),
                                    receipt(R"({"row_name":"x","harness_session_id":"live-1","short_id":"ada"})")};
  s.registry = doc_rows(R"([{"name":"ada","harness_session_id":"live-1","status":"running"}])");
  EXPECT_EQ(resolve("ada", s).sessions, Ids{"live-1"});
  EXPECT_TRUE(receipts_for(s, "live-1").empty());
  // Once the row has exited both receipts count. "old-1" leads because it has a time and "live-1"
  // has none in any record.
  s.registry = doc_rows(R"([{"name":"ada","harness_session_id":"live-1","status":"exited"}])");
  EXPECT_EQ(resolve("ada", s).sessions, (Ids{"old-1", "live-1"}));
  EXPECT_EQ(receipts_for(s, "live-1").size(), 1u);
}

// Row n2 has the same number in another repository. Without a slug both rows match, and with
// neither having a time they are ordered by id; with "o/r" only n1 remains.
TEST(HistoryResolve, PullRequestsMatchGraphAndLedgerOnlyAndFlagAMissingSlug) {
  auto s = no_records();
  s.graph = doc_rows(R"([{"id":"n1","pr_number":7,"pr_url":"https://github.com/o/r/pull/7","sessions":[{"session_id":"s1"}]},
                     {"id":"n2","pr_url":"https://github.com/p/q/pull/7","sessions":[{"session_id":"s2"}]}])");
  s.ledger = doc_rows(R"([{"pr_number":7,"sessions":[" "]},{"pr_number":"7","sessions":["unresolved:no-harness-session"]}])");
  // This session id equals the number, yet it must not appear: a PR reference never reaches the
  // session search.
  s.events = doc_rows(R"([{"type":"agent_spawned","data":{"session_id":"7"}}])");
  auto r = resolve("#7", s);
  EXPECT_EQ(r.sessions, (Ids{"s1", "s2"}));
  EXPECT_TRUE(r.repo_slug_unresolved);
  ASSERT_EQ(r.ledger_rows.size(), 1u) << "a blank session string names a session, so only the unresolved row is listed";
  s.repo_slug = "o/r";
  r = resolve("7", s);
  EXPECT_EQ(r.sessions, Ids{"s1"});
  EXPECT_FALSE(r.repo_slug_unresolved);
}

// "a1" repeats "A1" in another case, while {"x":1} and 3 carry no id. The empty string stays,
// since session_ids drops only markers and repeats.
TEST(HistoryResolve, LedgerSessionIdsSkipMarkersAndRepeats) {
  EXPECT_EQ(session_ids(doc(R"({"session_id":"A1","jiv_id":"a1","sessions":["unresolved:x","B",{"session_id":"c"},{"x":1},3,""]})")),
            (Ids{"A1", "B", "c", ""}));
  auto s = no_records();
  // The target matches the first id alone. Both ids get the entry's time, so the tie is ordered by
  // id.
  s.ledger = doc_rows(R"([{"session_id":"abcdef01-1","sessions":["abcdef01-2"],"completed_at":"2026"}])");
  EXPECT_EQ(resolve("abcdef01-1", s).sessions, (Ids{"abcdef01-1", "abcdef01-2"})) << "all the entry's ids, not only the match";
  EXPECT_TRUE(resolve(" \t ", s).sessions.empty());
}

// "c" (2026) precedes "a" (2025); "b" and "d" have no time and keep their load order. The "S" in
// the first receipt shows that case is ignored.
TEST(HistoryResolve, ReceiptsNewestFirstTimelessLastStable) {
  auto s = no_records();
  s.receipts = std::vector<Receipt>{receipt(R"({"harness_session_id":"S","reaped_at":"2025"})", "a"),
                                    receipt(R"({"harness_session_id":"s"})", "b"),
                                    receipt(R"({"harness_session_id":"s","reaped_at":"2026"})", "c"),
                                    receipt(R"({"harness_session_id":"s"})", "d")};
  std::string order;
  for (const Receipt* r : receipts_for(s, "s")) order += r->path.string();
  EXPECT_EQ(order, "cabd");
}

// Two graph rows list the session. node_for_session stops at the first, n1, and returns the
// matching element of its array, not the array's first element.
TEST(HistoryResolve, PerSessionLookupsAndAFailedSourceAsNoRecords) {
  auto s = no_records();
  s.graph = doc_rows(R"([{"id":"n1","sessions":[{"session_id":"x"},{"session_id":"S1","phase":"do"}]},
                     {"id":"n2","sessions":[{"session_id":"s1","phase":"ship"}],"extra":1}])");
  s.ledger = doc_rows(R"([{"sessions":["S1"]},{"session_id":"s2"},{"jiv_id":"s1"}])");
  const auto hit = node_for_session("s1", s);
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit->first)["id"], "n1");
  EXPECT_EQ((*hit->second)["phase"], "do");
  EXPECT_EQ(graph_session_rows_for(s, "s1").size(), 2u);
  EXPECT_EQ(ledger_for_session(s, "s1").size(), 2u);
  EXPECT_TRUE(graph_session_rows(doc(R"({"sessions":{}})")).empty());
  // Assigning a string switches the source to its error state, after which the lookups act as if
  // it held no rows.
  s.graph = std::string("graph.json: no store");
  EXPECT_FALSE(node_for_session("s1", s));
  EXPECT_TRUE(resolve("n1", s).sessions.empty());
}

}  // namespace
}  // namespace jiv::agents_history::resolve
