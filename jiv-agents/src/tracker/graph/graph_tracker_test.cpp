/*
 * Checks the graph tracker at two levels. The row tests pass JSON straight to the mapping
 * functions and compare the compact text, which pins field order as well as values. The tracker
 * tests seed or damage the graph at the anchor the org board names, then query a GraphTracker
 * built on the same anchor. Several change the graph between two queries on one tracker, to show
 * when it reads and what it keeps.
 */
#include "tracker/graph/graph_tracker.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"

namespace fs = std::filesystem;
using jiv::json_text::compact_dumps;
using jiv::tracker::Candidate;
using jiv::tracker::GraphTracker;
using jiv::tracker::Json;
using jiv::tracker::State;
using jiv::tracker::TrackerError;

namespace {

// The default GraphTracker constructor asks for this same path, which is why the tests can build a
// tracker without passing one.
fs::path graph_anchor() { return jiv::org_board::scope::graph_json_path(); }

// Seeding adds to what is already there: in RowsAreReadOncePerTracker a second call with N2 leaves
// N1 in place.
void seed_graph(std::vector<Json> rows) { jiv::graph_test::seed_at(graph_anchor(), std::move(rows)); }

std::vector<std::string> ids_of(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.node.id);
  return out;
}

// A graph database that is not one: every read of it fails.
void break_graph() {
  // The damage goes into the file beside the anchor that has the "db" extension, so the anchor
  // path itself is left alone.
  fs::path db = graph_anchor();
  db.replace_extension("db");
  jiv::testing::write_file(db, std::string(4096, 'x'));
}

// The damaged file has to go before seeding, since the seed would otherwise meet the same
// unreadable database. Afterwards the graph holds the single row N1, which callers use to tell a
// fresh read from a kept failure.
void mend_graph() {
  fs::path db = graph_anchor();
  db.replace_extension("db");
  fs::remove(db);
  seed_graph({Json{{"id", "N1"}, {"title", "Mended"}}});
}

}  // namespace

// Each case pins one set of fallbacks. In the first, the number 7 is dropped from blocked_by, the
// integer rank 3 comes out as 3.0, and the row's "url" is not carried over, so the record shows
// null. A closing time is copied even though that row is open, because the mapping doesn't tie the
// two together.
TEST(GraphTrackerRows, FieldMapping) {
  struct Case {
    const char* name;
    Json row;
    const char* want;  ///< the candidate's compact JSON
  };
  const Case cases[] = {
      {"full open row",
       Json{{"id", "N1"}, {"title", "T"}, {"status", "ready"}, {"parent", "E1"}, {"blocked_by", Json::array({"a", 7, "b"})},
            {"details", "d"}, {"url", "u"}, {"size", "M"}, {"priority", "p0"}, {"rank", 3},
            {"created_at", "2024-01-01T00:00:00Z"}, {"completed_at", "2024-02-01T00:00:00Z"}},
       R"({"id":"N1","title":"T","state":"open","parent":"E1","blocked_by":["a","b"],"details":"d","url":null,)"
       R"("size":"M","priority":"p0","rank":3.0,"created_at":"2024-01-01T00:00:00Z","closed_at":"2024-02-01T00:00:00Z"})"},
      {"done is closed", Json{{"id", "D"}, {"status", "done"}},
       R"({"id":"D","title":null,"state":"closed","parent":null,"blocked_by":[],"details":null,"url":null,"size":null,)"
       R"("priority":"p2","rank":null,"created_at":null,"closed_at":null})"},
      {"superseded is closed", Json{{"id", "S"}, {"status", "superseded"}},
       R"({"id":"S","title":null,"state":"closed","parent":null,"blocked_by":[],"details":null,"url":null,"size":null,)"
       R"("priority":"p2","rank":null,"created_at":null,"closed_at":null})"},
      {"no id, capital Done, non-text fields",
       Json{{"status", "Done"}, {"title", 4}, {"size", 5}, {"priority", ""}, {"rank", "3"}, {"blocked_by", "a"}},
       R"({"id":"","title":null,"state":"open","parent":null,"blocked_by":[],"details":null,"url":null,"size":null,)"
       R"("priority":"p2","rank":null,"created_at":null,"closed_at":null})"},
      {"numeric priority, float rank, no status", Json{{"id", "X"}, {"priority", 1}, {"rank", 2.5}},
       R"({"id":"X","title":null,"state":"open","parent":null,"blocked_by":[],"details":null,"url":null,"size":null,)"
       R"("priority":"p2","rank":2.5,"created_at":null,"closed_at":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_dumps(candidate_json(jiv::tracker::candidate_of_row(c.row))), c.want) << c.name;
    // The node inside a candidate must equal the one node_of_row gives for the same row, so read
    // and the listings can't drift apart.
    EXPECT_EQ(compact_dumps(node_json(jiv::tracker::node_of_row(c.row))),
              compact_dumps(node_json(jiv::tracker::candidate_of_row(c.row).node)))
        << c.name;
  }
}

TEST(GraphTracker, ListsOpenAndRecentlyClosedRows) {
  // Fixes the time that list_closed_since takes from time_text::now(). It has to be in place
  // before that call, or the window would move with the real date.
  jiv::time_text::testing::FixedClock clock(*jiv::time_text::parse_rfc3339("2024-05-15T00:00:00Z"));
  // The cutoff for 14 days is 2024-05-01T00:00:00Z.
  seed_graph({
      Json{{"id", "O1"}, {"title", "Open one"}, {"status", "idea"}},
      Json{{"id", "D-at-cutoff"}, {"status", "done"}, {"completed_at", "2024-05-01T00:00:00Z"}},
      // 01:00 at +02:00 is 23:00 UTC of the day before the cutoff.
      Json{{"id", "D-plus-two"}, {"status", "done"}, {"completed_at", "2024-05-01T01:00:00+02:00"}},
      Json{{"id", "D-minus-two"}, {"status", "done"}, {"completed_at", "2024-04-30T23:00:00-02:00"}},
      Json{{"id", "D-no-offset"}, {"status", "done"}, {"completed_at", "2024-05-10T00:00:00"}},
      Json{{"id", "D-garbled"}, {"status", "done"}, {"completed_at", "last week"}},
      Json{{"id", "D-undated"}, {"status", "done"}},
      Json{{"id", "D-old"}, {"status", "done"}, {"completed_at", "2024-04-01T00:00:00Z"}},
      Json{{"id", "S-recent"}, {"status", "superseded"}, {"completed_at", "2024-05-14T00:00:00.5Z"}},
      Json{{"id", "O2"}, {"title", "Open two"}},
  });
  GraphTracker t;
  ASSERT_OK_AND_ASSIGN(auto open, t.list_open());
  // A row with no status, such as O2, counts as open. Results keep the order of the seeded rows.
  EXPECT_EQ(ids_of(open), (std::vector<std::string>{"O1", "O2"}));
  ASSERT_OK_AND_ASSIGN(auto closed, t.list_closed_since(14));
  // D-minus-two is in because 23:00 at -02:00 is 01:00 UTC on 1 May, one hour after the cutoff.
  // D-no-offset is out although 10 May lies inside the window: without an offset the stamp names
  // no instant.
  EXPECT_EQ(ids_of(closed), (std::vector<std::string>{"D-at-cutoff", "D-minus-two", "S-recent"}));
  EXPECT_EQ(closed[0].closed_at, "2024-05-01T00:00:00Z");
  EXPECT_EQ(closed[0].node.state, State::closed);
  // A window larger than the clock's range takes every dated closed row.
  ASSERT_OK_AND_ASSIGN(auto all, t.list_closed_since(std::numeric_limits<std::uint32_t>::max()));
  // D-plus-two and D-old join now that the cutoff no longer excludes them. The rows with no
  // offset, garbled text or no date stay out, since a wider window doesn't give them a time.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"D-at-cutoff", "D-plus-two", "D-minus-two", "D-old", "S-recent"}));
}

TEST(GraphTracker, ReadMatchesTheIdExactly) {
  seed_graph({Json{{"id", "N1"}, {"title", "First"}, {"blocked_by", Json::array({"N2"})}},
              Json{{"id", "N2"}, {"title", "Second"}, {"status", "done"}}});
  GraphTracker t;
  ASSERT_OK_AND_ASSIGN(auto n1, t.read("N1"));
  EXPECT_EQ(compact_dumps(node_json(n1)),
            R"({"id":"N1","title":"First","state":"open","parent":null,"blocked_by":["N2"],"details":null,"url":null,"size":null})");
  ASSERT_OK_AND_ASSIGN(auto n2, t.read("N2"));
  EXPECT_EQ(n2.state, State::closed);
  // Only the case differs from an existing id, so a match here would mean ids are being folded.
  auto lower = t.read("n1");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().kind, TrackerError::Kind::NotFound);
  EXPECT_EQ(lower.error().message(), "not found: n1");
}

TEST(GraphTrackerRows, GraphOnlyFieldsInTheirOrderWithNullsKept) {
  Json row = Json::object();
  // Given in reverse, with tracker fields and others around them.
  const char* keys[] = {"spawned_by_cwd",   "spawned_by_harness", "spawned_by_session", "source_inbox_msg",
                        "source_plan_path", "source_node_id",     "source_cwd",         "source_harness",
                        "source_session_id", "sessions",          "contained_in",       "batch",
                        "claimed_at",       "cost_sessions",      "cost_usd",           "additional_prs",
                        "pr_url",           "pr_number",          "plan_path",          "cwd"};
  row["title"] = "T";
  int n = 0;
  // The counter runs along the reversed list, so spawned_by_cwd gets 0 and cwd gets 19. Values
  // falling from 19 to 0 in the result therefore show that the order comes from the tracker's
  // table and not from the row.
  for (const char* k : keys) row[k] = n++;
  // Overwrites the 17 given by the loop, so one key is present with a null value and must still
  // come out.
  row["pr_number"] = nullptr;
  row["status"] = "idea";
  EXPECT_EQ(compact_dumps(jiv::tracker::graph_only_fields(row)),
            R"({"cwd":19,"plan_path":18,"pr_number":null,"pr_url":16,"additional_prs":15,"cost_usd":14,)"
            R"("cost_sessions":13,"claimed_at":12,"batch":11,"contained_in":10,"sessions":9,"source_session_id":8,)"
            R"("source_harness":7,"source_cwd":6,"source_node_id":5,"source_plan_path":4,"source_inbox_msg":3,)"
            R"("spawned_by_session":2,"spawned_by_harness":1,"spawned_by_cwd":0})");
  EXPECT_EQ(compact_dumps(jiv::tracker::graph_only_fields(Json{{"pr_number", nullptr}, {"id", "N1"}})),
            R"({"pr_number":null})");
  // A row that is not an object must give an empty object rather than an array or null.
  EXPECT_EQ(jiv::tracker::graph_only_fields(Json::array({1})), Json::object());
}

TEST(GraphTracker, SidecarOfTheFirstRowWithTheId) {
  // The expected text also has additional_prs, cost_sessions and sessions as empty arrays, though
  // none is seeded here: they come with the rows read back from the store. The title is left out
  // because it is a tracker field.
  seed_graph({Json{{"id", "N1"}, {"title", "T"}, {"plan_path", "plans/n1.md"}, {"pr_number", 42},
                   {"cwd", "/src/app"}, {"batch", "b7"}}});
  GraphTracker t;
  ASSERT_OK_AND_ASSIGN(Json side, t.sidecar("N1"));
  // What the store's rows hold of the graph-only fields, in the fixed order.
  EXPECT_EQ(compact_dumps(side),
            R"({"cwd":"/src/app","plan_path":"plans/n1.md","pr_number":42,"additional_prs":[],"cost_sessions":[],)"
            R"("batch":"b7","sessions":[]})");
  ASSERT_OK_AND_ASSIGN(Json none, t.sidecar("N9"));
  EXPECT_EQ(none, Json::object());
}

TEST(GraphTracker, RowsAreReadOncePerTracker) {
  seed_graph({Json{{"id", "N1"}, {"title", "T"}}});
  GraphTracker t;
  // This first query fixes the rows for the life of t, so it must come before the second seed.
  ASSERT_OK_AND_ASSIGN(auto first, t.list_open());
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"N1"}));
  seed_graph({Json{{"id", "N2"}, {"title", "Later"}}});
  // The tracker answers from the rows it read first, over every operation.
  EXPECT_EQ(t.read("N2").error().kind, TrackerError::Kind::NotFound);
  ASSERT_OK_AND_ASSIGN(Json side, t.sidecar("N2"));
  EXPECT_EQ(side, Json::object());
  ASSERT_OK_AND_ASSIGN(auto again, t.list_open());
  EXPECT_EQ(ids_of(again), (std::vector<std::string>{"N1"}));
  // A new tracker (a new command) reads afresh.
  ASSERT_OK_AND_ASSIGN(auto fresh, GraphTracker().list_open());
  // Both rows show up here, which proves that N2 did reach the graph and that t missed it only
  // because it kept its earlier rows.
  EXPECT_EQ(ids_of(fresh), (std::vector<std::string>{"N1", "N2"}));
}

TEST(GraphTracker, TwoThreadsShareOneRead) {
  seed_graph({Json{{"id", "N1"}}, Json{{"id", "N2"}}});
  GraphTracker t;
  std::vector<std::string> a, b;
  // Both threads may reach the unloaded tracker together; one loads and the other waits for it.
  // Each lambda writes its own vector, and both are joined before the comparison, so the test
  // itself shares no unguarded data.
  std::thread one([&] { a = ids_of(t.list_open().value()); });
  std::thread two([&] { b = ids_of(t.list_open().value()); });
  one.join();
  two.join();
  EXPECT_EQ(a, (std::vector<std::string>{"N1", "N2"}));
  EXPECT_EQ(a, b);
}

// The graph is mended halfway through, so an operation that read again would succeed and break the
// comparison with the first message.
TEST(GraphTracker, AnUnreadableGraphFailsEveryReadingOperationTheSameWay) {
  break_graph();
  GraphTracker t;
  auto first = t.list_open();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, TrackerError::Kind::Backend);
  EXPECT_FALSE(first.error().message().empty());
  mend_graph();
  // The failure is kept: the graph is not read a second time.
  EXPECT_EQ(t.list_open().error().message(), first.error().message());
  EXPECT_EQ(t.list_closed_since(14).error().message(), first.error().message());
  EXPECT_EQ(t.read("N1").error().message(), first.error().message());
  EXPECT_EQ(t.read("N1").error().kind, TrackerError::Kind::Backend);
  EXPECT_EQ(t.sidecar("N1").error().message(), first.error().message());
  // A new tracker has its own once_flag, so it reads the mended graph and finds N1. This shows
  // that the repair worked and that the old failure lived only in t.
  ASSERT_OK_AND_ASSIGN(auto fresh, GraphTracker().list_open());
  EXPECT_EQ(ids_of(fresh), (std::vector<std::string>{"N1"}));
}

// With the graph broken, an attempt to load it would give Backend; Invalid shows that the refusal
// comes first.
TEST(GraphTracker, CloseIsRefusedWithoutReadingTheGraph) {
  break_graph();
  GraphTracker t;
  auto closed = t.close("N1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrackerError::Kind::Invalid);
  EXPECT_EQ(closed.error().message(), "the graph backend closes through jiv backlog done");
  mend_graph();
  // This succeeds only if close did not trigger the load. Had it done so, t would have kept the
  // failure and would still report it after the repair.
  ASSERT_OK_AND_ASSIGN(auto open, t.list_open());
  EXPECT_EQ(ids_of(open), (std::vector<std::string>{"N1"}));
}
