// Reaping stamps a finished session's open rows once and rolls back only the
// status of nodes that nothing settles.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "graph/keeper/session_reap.h"

namespace session_reap_test {

namespace gk = jiv::graph_keeper;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

// Later than the 09:00 start that open_row writes, and in the `Z` form that passes the UTC check
// exercised below.
constexpr const char* kStamp = "2025-03-01T10:00:00Z";

// The row has no `ended_at` member at all, which is what makes it open; the harness is fixed to
// "claude", so tests that need another one overwrite it. The doubled braces are fmt's escape for
// literal ones.
Json open_row(const char* phase, const char* session) {
  return Json::parse(fmt::format(
      R"({{"phase":"{}","harness":"claude","session_id":"{}","started_at":"2025-03-01T09:00:00Z"}})", phase, session));
}

// Members of `extra` replace the defaults of the same name, so {"status":"ready"} yields node "n"
// with status "ready" instead of "in_progress".
Rows one_node(Json extra) {
  Json n = Json::parse(R"({"id":"n","status":"in_progress"})");
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return Rows{n};
}

// Two rows of s1 in different phases get the same stamp while the s2 row stays open. The whole
// report is compared as text, so an extra or missing member fails the test as well as a wrong
// value.
TEST(SessionReap, AllPhasesCloseTheSessionsRowsWithOneStamp) {
  Json sessions = Json::array({open_row("think", "s1"), open_row("execute", "s1"), open_row("execute", "s2")});
  Rows rows = one_node(Json{{"sessions", sessions}});
  ASSERT_OK_AND_ASSIGN(Json rep, gk::session_reap_open(rows, "n", "all", "claude", "s1", kStamp));
  const Json& s = rows[0]["sessions"];
  EXPECT_EQ(s[0]["ended_at"], kStamp);
  EXPECT_EQ(s[1]["ended_at"], kStamp);
  EXPECT_FALSE(s[2].contains("ended_at"));
  EXPECT_EQ(
      gs::to_python_json(rep),
      gs::to_python_json(Json::parse(
          R"({"found":true,"settled":true,"row_removed":false,"row_closed":true,"status_before":"in_progress","status_after":null,"remaining_open_do":null,"node_ids":["n"]})")));
  // Another session's open execute row still holds the node.
  EXPECT_EQ(rows[0]["status"], "in_progress");
}

// Phase words are case-sensitive: "Ship" and "ALL" are refused although "ship" and "all" are
// valid. A harness made only of spaces counts as empty, and a well-formed time with a +01:00
// offset is refused because only UTC is taken.
TEST(SessionReap, RefusalsComeBeforeAnyChange) {
  struct Case {
    const char* phase;
    const char* harness;
    const char* ended_at;
    const char* message;
  } cases[] = {
      {"Ship", "claude", nullptr,
       R"(invalid phase "Ship"; expected 'all' or one of ["think", "blueprint", "execute", "review", "ship"])"},
      {"ALL", "claude", nullptr,
       R"(invalid phase "ALL"; expected 'all' or one of ["think", "blueprint", "execute", "review", "ship"])"},
      {"all", "  ", nullptr, "identity must be non-empty strings"},
      {"all", "claude", "yesterday", R"(ended_at must be an ISO-8601 timestamp, got "yesterday")"},
      {"all", "claude", "2025-03-01T10:00:00+01:00",
       R"(ended_at must be a UTC timestamp (offset +00:00 / Z), got "2025-03-01T10:00:00+01:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Rows rows = one_node(Json{{"sessions", Json::array({open_row("execute", "s1")})}});
    // The copy lets each case prove that a refused call left the rows as they were, even though an
    // open matching row was there to stamp.
    Rows before = rows;
    std::optional<std::string_view> end;
    // Cases without an end time leave the optional empty; building a string_view from a null
    // pointer would be undefined behaviour.
    if (c.ended_at) end = c.ended_at;
    auto r = gk::session_reap_open(rows, "n", c.phase, c.harness, "s1", end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(rows, before);
  }
}

// An unknown node is a normal answer with `found` false, not an error. A known node with no
// matching open row reports `settled` true and `row_closed` false, and neither call changes the
// rows.
TEST(SessionReap, NotFoundAndNothingToCloseReports) {
  Rows rows = one_node(Json{{"sessions", Json::array({open_row("execute", "other")})}});
  Rows before = rows;
  ASSERT_OK_AND_ASSIGN(Json missing, gk::session_reap_open(rows, "zz", "all", "claude", "s1", kStamp));
  EXPECT_EQ(missing["found"], false);
  EXPECT_EQ(missing["settled"], false);
  EXPECT_EQ(missing["remaining_open_do"], 0);
  EXPECT_EQ(missing["node_ids"], Json::array());
  ASSERT_OK_AND_ASSIGN(Json none, gk::session_reap_open(rows, "n", "all", "claude", "s1", kStamp));
  EXPECT_EQ(none["found"], true);
  EXPECT_EQ(none["settled"], true);
  EXPECT_EQ(none["row_closed"], false);
  EXPECT_EQ(rows, before);
}

// An `ended_at` member that is present but null already counts as ended, and a `started_at` of a
// single space counts as not started. Neither row is stamped, so no row is reported closed.
TEST(SessionReap, EndedOrUnstartedRowsAreNotStamped) {
  Json ended = open_row("execute", "s1");
  ended["ended_at"] = nullptr;
  Json blank = open_row("execute", "s1");
  blank["started_at"] = " ";
  Rows rows = one_node(Json{{"sessions", Json::array({ended, blank})}});
  ASSERT_OK_AND_ASSIGN(Json rep, gk::session_reap_open(rows, "n", "execute", "claude", "s1", kStamp));
  EXPECT_EQ(rep["row_closed"], false);
  EXPECT_TRUE(rows[0]["sessions"][0]["ended_at"].is_null());
  EXPECT_FALSE(rows[0]["sessions"][1].contains("ended_at"));
}

// Each case reaps the s1 execute row and then looks only at the node's status. A "ready" node
// moves to "in_progress" when a lock holder or another session's open execute row remains; a
// completion date or a persisted "blocked" status stops that move.
TEST(SessionReap, StatusRollsOnlyOnUnsettledNodes) {
  struct Case {
    const char* name;
    const char* extra;  // members beside the reaped execute row
    const char* status_after;
  } cases[] = {
      // Nothing holds the node any more: it keeps the status it had, so a
      // ready node is not thrown back to "idea".
      {"unheld ready node keeps ready", R"({"status":"ready","locked_by":null})", "ready"},
      {"unheld in-progress node keeps its status", R"({"status":"in_progress"})", "in_progress"},
      {"a lock holder keeps it in progress", R"({"status":"ready","locked_by":"someone"})", "in_progress"},
      {"another session's open execute row holds it", R"({"status":"ready","more":true})", "in_progress"},
      {"a completed node keeps its status", R"({"status":"done","completed_at":"2025-01-01"})", "done"},
      {"a persisted blocked status settles it", R"({"status":"ready","persisted_status":"blocked","locked_by":"x"})",
       "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = Json::parse(c.extra);
    Json sessions = Json::array({open_row("execute", "s1")});
    // "more" is a switch for this test only: it adds an open s2 row and is erased so that it does
    // not end up as a member of the node.
    if (extra.contains("more")) {
      sessions.push_back(open_row("execute", "s2"));
      extra.erase("more");
    }
    extra["sessions"] = sessions;
    Rows rows = one_node(extra);
    ASSERT_OK(gk::session_reap_open(rows, "n", "execute", "claude", "s1", kStamp));
    EXPECT_EQ(rows[0]["status"], c.status_after);
  }
}

// With no node named, the call goes over the whole graph: "a" and "c" hold s1 rows and "b" belongs
// to another session, so `node_ids` is ["a","c"]. `status_before` is null here, and the end time
// is left out so that the call must supply its own.
TEST(SessionReap, WithoutANodeEveryNodeOfTheSessionIsClosedInGraphOrder) {
  Rows rows;
  for (const char* id : {"a", "b", "c"}) {
    Json n = Json::object();
    n["id"] = id;
    n["status"] = "in_progress";
    n["sessions"] = Json::array({open_row("review", std::string(id) == "b" ? "other" : "s1")});
    rows.push_back(n);
  }
  ASSERT_OK_AND_ASSIGN(Json rep, gk::session_reap_open(rows, std::nullopt, "all", "claude", "s1", std::nullopt));
  EXPECT_EQ(rep["node_ids"], Json::parse(R"(["a","c"])"));
  EXPECT_TRUE(rep["status_before"].is_null());
  EXPECT_EQ(rep["found"], true);
  EXPECT_TRUE(rows[0]["sessions"][0].contains("ended_at"));
  EXPECT_FALSE(rows[1]["sessions"][0].contains("ended_at"));
  // One clock reading stamps every row of the call.
  EXPECT_EQ(rows[0]["sessions"][0]["ended_at"], rows[2]["sessions"][0]["ended_at"]);
}

// Three near misses sit beside the one matching row: another harness, an entry that is not an
// object, and a numeric session id. Only index 3 may be stamped.
TEST(SessionReap, OnlyRowsOfTheSameHarnessAndSessionAreStamped) {
  Json other_harness = open_row("execute", "s1");
  other_harness["harness"] = "codex";
  Json numeric = open_row("execute", "s1");
  numeric["session_id"] = 1;
  Json mine = open_row("ship", "s1");
  Rows rows = one_node(Json{{"sessions", Json::array({other_harness, "not a row", numeric, mine})}});
  // Here `sessions` is an object instead of a list. The node must be passed over unchanged, both
  // in the sweep of the whole graph and when it is named directly.
  Json odd = Json::parse(R"({"id":"o","status":"ready","sessions":{"phase":"execute"}})");
  rows.push_back(odd);
  Rows before = rows;
  ASSERT_OK_AND_ASSIGN(Json rep, gk::session_reap_open(rows, std::nullopt, "all", "claude", "s1", kStamp));
  EXPECT_EQ(rep["node_ids"], Json::parse(R"(["n"])"));
  // Only the ship row moved; every other member is as it was, in its place.
  before[0]["sessions"][3]["ended_at"] = kStamp;
  EXPECT_EQ(gs::to_python_json(Json(rows)), gs::to_python_json(Json(before)));
  ASSERT_OK_AND_ASSIGN(Json again, gk::session_reap_open(rows, "o", "all", "claude", "s1", kStamp));
  EXPECT_EQ(again["row_closed"], false);
  EXPECT_EQ(rows[1], odd);
}

}  // namespace session_reap_test
