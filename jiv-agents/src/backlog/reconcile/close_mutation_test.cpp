/*
 * Runs the close rules over small graphs written as JSON text, then checks both the rows left
 * behind and the lists in the result. A shared helper parses the graph, calls the mutator once
 * with an empty files cache and an empty sweep state, and hands back rows and result together.
 * Rules with several outcomes are tested from tables whose entries start from a fresh parse, so no
 * case sees another's changes.
 */
#include "backlog/reconcile/close_mutation.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::reconcile {
namespace {

// The text has to be a JSON array. The reopen test parses its input a second time through this to
// get untouched rows to compare with.
Rows rows_of(const char* text) {
  auto doc = json_text::parse(text);
  EXPECT_TRUE(doc && doc->is_array()) << text;
  Rows rows;
  for (const auto& r : *doc) rows.push_back(r);
  return rows;
}

// Passing null for `merged_at` leaves the merge time unset, which is how a merge of unknown time
// is tested. The default time lies between the two reopen times used in the guard test, so one
// reopen falls after the merge and the other before it.
MergeDriftRecord record(const std::string& id, std::int64_t pr, const char* merged_at = "2026-01-02T00:00:00Z") {
  MergeDriftRecord r;
  r.node_id = id;
  r.pr_number = pr;
  r.pr_url = "https://github.com/o/r/pull/" + std::to_string(pr);
  r.state = "MERGED";
  if (merged_at) r.merged_at = merged_at;
  return r;
}

// A missing id is recorded as a test failure without stopping the test. The null value is static
// because the function returns a reference, which must outlive the call.
const Json& row(const Rows& rows, const std::string& id) {
  for (const auto& r : rows)
    if (r.value("id", "") == id) return r;
  static const Json none;
  ADD_FAILURE() << "no row " << id;
  return none;
}

// The key is checked first because indexing a const JSON object with a missing key is not allowed.
bool closed(const Json& r) { return r.contains("completed_at") && !r["completed_at"].is_null(); }

// Keeps the changed rows beside the result, since the mutator reports in one and edits the other.
struct Run {
  Rows rows;
  CloseResult result;
};
Run close(const char* rows_text, std::vector<MergeDriftRecord> records, std::set<std::string> overrides = {},
          bool sweeps = false, Rollups rollups = {}) {
  // The rows are parsed into `run` before the call and lent by reference, so the mutator's edits
  // are what the caller gets back.
  Run run{rows_of(rows_text), {}};
  close_mutator(run.rows, records, {}, Sweep{}, overrides, sweeps, rollups, run.result);
  return run;
}

// `closed_by` starts as null and the path is written only into an object, so this also proves that
// the completion fields put an object there first. The second row has no record and must stay
// open.
TEST(CloseMutator, ClosesWithCompletionFieldsAndTheReconcilePath) {
  auto run = close(R"([{"id":"ab-1","status":"open","closed_by":null},{"id":"ab-2","status":"open"}])",
                   {record("ab-1", 9)});
  const Json& r = row(run.rows, "ab-1");
  EXPECT_TRUE(closed(r));
  EXPECT_EQ(r["merge_status"], "merged");
  ASSERT_TRUE(r["closed_by"].is_object());
  EXPECT_EQ(r["closed_by"]["path"], "reconcile");
  EXPECT_EQ(r["pr_number"], 9);
  EXPECT_EQ(r["pr_url"], "https://github.com/o/r/pull/9");
  ASSERT_EQ(run.result.closed_records.size(), 1u);
  EXPECT_EQ(run.result.closed_records[0].node_id, "ab-1");
  EXPECT_FALSE(closed(row(run.rows, "ab-2")));
}

// Comparing the whole row as text catches any extra field: the record carries number 9, yet no
// `pr_number` may appear, because the mutator leaves this record before it reaches that step.
TEST(CloseMutator, AnAlreadyCompletedNodeOnlyGetsItsMergeStatus) {
  auto run = close(R"([{"id":"ab-1","status":"done","completed_at":"2026-01-01T00:00:00Z"}])", {record("ab-1", 9)});
  EXPECT_EQ(json_text::compact_dumps(run.rows[0]),
            R"({"id":"ab-1","status":"done","completed_at":"2026-01-01T00:00:00Z","merge_status":"merged"})");
  EXPECT_TRUE(run.result.closed_records.empty());
}

TEST(CloseMutator, TheReopenGuardAndItsOverrides) {
  struct Case {
    const char* rows;
    const char* merged_at;
    bool overridden;
    // Serves as both the expected outcome and the expected message.
    std::optional<std::string> held_detail;  // none: closed
  } cases[] = {
      {R"([{"id":"ab-1","status":"open","reopened_at":"2026-02-01T00:00:00Z"}])", "2026-01-02T00:00:00Z", false,
       "reopened after PR #9 merged: no reopen reason recorded"},
      {R"([{"id":"ab-1","status":"open","reopened_at":"2026-02-01T00:00:00Z","reopened_reason":"  redo it \n"}])",
       "2026-01-02T00:00:00Z", false, "reopened after PR #9 merged: redo it"},
      {R"([{"id":"ab-1","status":"open","reopened_at":"2026-02-01T00:00:00Z","reopened_reason":"   "}])",
       "2026-01-02T00:00:00Z", false, "reopened after PR #9 merged: no reopen reason recorded"},
      // A record without a merge time cannot outrank a readable reopen.
      {R"([{"id":"ab-1","status":"open","reopened_at":"2026-02-01T00:00:00Z"}])", nullptr, false,
       "reopened after PR #9 merged: no reopen reason recorded"},
      {R"([{"id":"ab-1","status":"open","reopened_at":"2026-02-01T00:00:00Z"}])", "2026-01-02T00:00:00Z", true,
       std::nullopt},
      {R"([{"id":"ab-1","status":"open","reopened_at":"2025-12-01T00:00:00Z"}])", "2026-01-02T00:00:00Z", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::set<std::string> overrides;
    if (c.overridden) overrides.insert("ab-1");
    // With a merge on 2026-01-02, a reopen on 2026-02-01 holds the node, while one on 2025-12-01
    // is older than the merge and lets it close. The override closes the node despite the later
    // reopen.
    auto run = close(c.rows, {record("ab-1", 9, c.merged_at)}, overrides);
    if (c.held_detail) {
      ASSERT_EQ(run.result.held.size(), 1u) << c.rows;
      EXPECT_EQ(run.result.held[0], (Held{"ab-1", *c.held_detail, "reopen_held"}));
      // Whole rows are compared, so a held node may not even gain a `merge_status`.
      EXPECT_EQ(run.rows, rows_of(c.rows)) << "a held node keeps its row";
      EXPECT_TRUE(run.result.closed_records.empty());
    } else {
      EXPECT_TRUE(run.result.held.empty()) << c.rows;
      EXPECT_TRUE(closed(run.rows[0])) << c.rows;
    }
  }
}

// The two halves start from opposite rows: one has a cost but no sessions, the other an empty
// session list and its own `session_id` but no cost.
TEST(CloseMutator, ARollupFillsOnlyWhatTheRowLacks) {
  workflows::Rollup rollup;
  rollup.has_cost = true;
  rollup.cost_usd = 9.0;
  rollup.cost_sessions = {Json("s1"), Json("s2")};
  rollup.session = "s2";
  rollup.points = Json(3);
  // The row's 3.5 wins over the ledger's 9.0. Its missing session list must end as null and not as
  // s1 and s2, while the session and points it lacks are filled in.
  auto kept = close(R"([{"id":"ab-1","status":"open","cost_usd":3.5}])", {record("ab-1", 9)}, {}, false,
                    {{"ab-1", rollup}});
  const Json& a = row(kept.rows, "ab-1");
  EXPECT_EQ(a["cost_usd"], 3.5);
  ASSERT_TRUE(a.contains("cost_sessions"));
  EXPECT_TRUE(a["cost_sessions"].is_null());
  EXPECT_EQ(a["session_id"], "s2");
  EXPECT_EQ(a["points"], 3);

  // The empty list counts as lacking and takes both ledger sessions; the string already in
  // `session_id` stays.
  auto filled = close(R"([{"id":"ab-1","status":"open","cost_sessions":[],"session_id":"mine"}])",
                      {record("ab-1", 9)}, {}, false, {{"ab-1", rollup}});
  const Json& b = row(filled.rows, "ab-1");
  EXPECT_EQ(b["cost_usd"], 9.0);
  EXPECT_EQ(b["cost_sessions"], (Json::array({"s1", "s2"})));
  EXPECT_EQ(b["session_id"], "mine");
}

// The row's own reference names pull request 7 and the record names 9, so the URL shows which of
// the two was kept. -3 is kept because the test is for a whole number, not for a plausible one.
// The last value is one more than a signed 64-bit integer can hold, so it cannot be read as one
// and is replaced.
TEST(CloseMutator, APrReferenceIsWrittenOnlyOverOneThatIsNotAWholeNumber) {
  struct Case {
    const char* pr_value;
    Json pr_after;
    Json url_after;
  } cases[] = {
      {"7", Json(7), Json("https://github.com/o/r/pull/7")},
      {"-3", Json(-3), Json("https://github.com/o/r/pull/7")},
      {"7.5", Json(9), Json("https://github.com/o/r/pull/9")},
      {"\"7\"", Json(9), Json("https://github.com/o/r/pull/9")},
      {"null", Json(9), Json("https://github.com/o/r/pull/9")},
      {"9223372036854775808", Json(9), Json("https://github.com/o/r/pull/9")},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON, so `7` becomes a number and `"7"` with its quotes a
    // string.
    std::string rows = std::string(R"([{"id":"ab-1","status":"open","pr_number":)") + c.pr_value +
                       R"(,"pr_url":"https://github.com/o/r/pull/7"}])";
    auto run = close(rows.c_str(), {record("ab-1", 9)});
    EXPECT_EQ(run.rows[0]["pr_number"], c.pr_after) << c.pr_value;
    EXPECT_EQ(run.rows[0]["pr_url"], c.url_after) << c.pr_value;
  }
  // A record without a URL writes null beside its number.
  auto bare = record("ab-1", 9);
  // The number must still be written when the URL is missing.
  bare.pr_url.reset();
  auto run = close(R"([{"id":"ab-1","status":"open"}])", {bare});
  EXPECT_EQ(run.rows[0]["pr_number"], 9);
  EXPECT_TRUE(run.rows[0]["pr_url"].is_null());
}

TEST(CloseMutator, LiveChildrenMoveUpAndFinishedParentsClose) {
  // ab-1 is the last open child of epic ab-e; ab-1's own live child moves up.
  auto run = close(R"([{"id":"ab-e","status":"open","type":"epic"},
                       {"id":"ab-1","status":"open","parent":"ab-e"},
                       {"id":"ab-2","status":"open","parent":"ab-1"}])",
                   {record("ab-1", 9)});
  // ab-2 goes to ab-e, the parent of the closed node, and the result pairs the moved id with its
  // new parent.
  ASSERT_EQ(run.result.reparented.size(), 1u);
  EXPECT_EQ(run.result.reparented[0], (std::pair<std::string, std::optional<std::string>>{"ab-2", "ab-e"}));
  EXPECT_TRUE(closed(row(run.rows, "ab-1")));
  // The moved child keeps the epic live, so no parent closes.
  EXPECT_TRUE(run.result.parents_closed.empty());
  EXPECT_FALSE(closed(row(run.rows, "ab-e")));

  // Here ab-1 has no child to move up, so closing it leaves ab-e without open children and ab-e
  // closes too. This ab-e has no `type`, so the parent cascade must not depend on one.
  auto last = close(R"([{"id":"ab-e","status":"open"},{"id":"ab-1","status":"open","parent":"ab-e"}])",
                    {record("ab-1", 9)});
  EXPECT_EQ(last.result.parents_closed, std::vector<std::string>{"ab-e"});
}

// Every cascade of one mutation sees the closes made before it: an epic
// closes with its last child, and the chain above it closes with it.
TEST(CloseMutator, CascadesSeeEveryEarlierCloseOfTheSameMutation) {
  // ab-g holds ab-e and ab-3, and ab-e holds ab-1 and ab-2, so ab-g can close only after both ab-e
  // and ab-3.
  const char* rows = R"([{"id":"ab-g","status":"open"},
                         {"id":"ab-e","status":"open","parent":"ab-g"},
                         {"id":"ab-1","status":"open","parent":"ab-e"},
                         {"id":"ab-2","status":"open","parent":"ab-e"},
                         {"id":"ab-3","status":"open","parent":"ab-g"}])";
  // In the last case ab-3 closes first and ab-g stays open because ab-e is live; ab-2 then
  // completes ab-e, and the same cascade climbs on to ab-g. The expected lists are in closing
  // order, lower parent first.
  const struct {
    const char* name;
    std::vector<std::string> closing;
    std::vector<std::string> parents_closed;
  } cases[] = {
      {"one child of two", {"ab-1"}, {}},
      {"both children", {"ab-1", "ab-2"}, {"ab-e"}},
      {"both children, then the epic's sibling", {"ab-2", "ab-1", "ab-3"}, {"ab-e", "ab-g"}},
      {"the sibling first", {"ab-3", "ab-1", "ab-2"}, {"ab-e", "ab-g"}},
  };
  for (const auto& c : cases) {
    std::vector<MergeDriftRecord> records;
    // Sharing number 9 is harmless, since records find their rows by node id.
    for (const auto& id : c.closing) records.push_back(record(id, 9));
    auto run = close(rows, records);
    EXPECT_EQ(run.result.parents_closed, c.parents_closed) << c.name;
    for (const auto& id : c.parents_closed) EXPECT_TRUE(closed(row(run.rows, id))) << c.name << ": " << id;
  }
}

// No record is passed in either run, so the parent cascade of the record loop cannot be what
// closes ab-e; the flag is the only difference between the two runs.
TEST(CloseMutator, SweepsRunOnlyWhenAskedAndAlsoWithoutRecords) {
  // ab-e's only child is done: the done-epic sweep closes it.
  const char* rows = R"([{"id":"ab-e","status":"open"},
                         {"id":"ab-1","status":"done","parent":"ab-e","completed_at":"2026-01-01T00:00:00Z"}])";
  auto without = close(rows, {}, {}, false);
  EXPECT_TRUE(without.result.parents_closed.empty());
  EXPECT_TRUE(without.result.edge_receipts.empty());
  EXPECT_FALSE(closed(row(without.rows, "ab-e")));

  auto with = close(rows, {}, {}, true);
  EXPECT_EQ(with.result.parents_closed, std::vector<std::string>{"ab-e"});
  EXPECT_TRUE(closed(row(with.rows, "ab-e")));
}

// An id without a row must leave the other rows open and report nothing. The second half calls the
// mutator directly with no rows at all, where the record loop is not entered.
TEST(CloseMutator, AMissingRowAndEmptyRowsAreSkipped) {
  auto run = close(R"([{"id":"ab-1","status":"open"}])", {record("ab-x", 9)});
  EXPECT_TRUE(run.result.closed_records.empty());
  EXPECT_FALSE(closed(run.rows[0]));
  Rows none;
  CloseResult result;
  close_mutator(none, {record("ab-1", 9)}, {}, Sweep{}, {}, false, {}, result);
  EXPECT_TRUE(result.closed_records.empty());
}

}  // namespace
}  // namespace jiv::backlog::reconcile
