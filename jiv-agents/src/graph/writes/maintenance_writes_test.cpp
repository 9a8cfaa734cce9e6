// The maintenance apply, orphan-plan adoption, note migration and mission mark
// steps on a real store.

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/db/note_history.h"
#include "graph/store/graph_db.h"
#include "graph/store/node_state.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/maintenance_writes.h"

namespace maintenance_writes_test {

namespace mw = jiv::backlog;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;

// Takes a JSON array and makes one row of each element; malformed text throws and so fails the
// test that passed it.
Rows parse_rows(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// Reads the store afresh on each call, so a check sees what was written and not a row kept in
// memory. An unknown id gives null, on which contains() is false.
Json stored(const char* id) {
  auto rows = gs::read_rows(graph());
  EXPECT_TRUE(rows);
  const Json* r = rows ? gs::find_row(*rows, id) : nullptr;
  return r ? *r : Json(nullptr);
}

// Repairs every node's title unless a claim protects it.
mw::maintenance::ApplyCandidates retitle() {
  return [](Rows& rows, const mw::maintenance::ClaimSet& protect) {
    mw::maintenance::ApplyReport rep;
    for (auto& r : rows) {
      auto id = gs::entry_id(r).value_or("");
      // Protected ids are listed in row order, which the test of the report relies on.
      if (protect.count(id)) {
        rep.protected_ids.push_back(id);
        continue;
      }
      r["title"] = "Repaired " + id;
      // One entry in one of the lists is enough to make the report non-empty and the step answer
      // write.
      rep.changes[0].push_back(id);
    }
    return rep;
  };
}

// Each run joins two claim sets. The first run has a from the earlier read and b from the reread,
// so neither row may change; the second has only b, so a alone is repaired.
TEST(MaintenanceApply, AClaimTakenAfterThePassReadStillProtects) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"a","title":"A"},{"id":"b","title":"B"}])"));
  std::ostringstream err;
  mw::maintenance::ApplyReport report;
  int reads = 0;
  // Claims b on each call, standing for a claim that the earlier set passed to run_apply does not
  // know of.
  auto reread = [&]() -> jiv::Result<mw::maintenance::ClaimSet, std::string> {
    ++reads;
    return mw::maintenance::ClaimSet{"b"};
  };
  EXPECT_EQ(mw::maintenance::run_apply(graph(), {"a"}, reread, retitle(), report, err), 0) << err.str();
  // Only a lower bound: the test needs the claims to be read within the run, not a fixed number of
  // times.
  EXPECT_GE(reads, 1);
  // Everything protected: nothing changed, nothing written, both listed.
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(report.protected_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored("a")["title"], "A");

  // The same report object is passed again; the step replaces it whole, so the ids listed by the
  // first run do not linger.
  EXPECT_EQ(mw::maintenance::run_apply(graph(), {}, reread, retitle(), report, err), 0);
  EXPECT_EQ(stored("a")["title"], "Repaired a");
  EXPECT_EQ(stored("b")["title"], "B");
}

// Without a fresh claim read the step cannot tell which nodes to spare, so it must fail before
// retitle() runs.
TEST(MaintenanceApply, UnreadableClaimsRefuseTheApply) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"a","title":"A"}])"));
  std::ostringstream err;
  mw::maintenance::ApplyReport report;
  auto broken = []() -> jiv::Result<mw::maintenance::ClaimSet, std::string> { return jiv::Err(std::string("io")); };
  EXPECT_EQ(mw::maintenance::run_apply(graph(), {}, broken, retitle(), report, err), 1);
  // The reader's own text "io" does not show up in the message; the exact match pins that.
  EXPECT_EQ(err.str(), "Error: live claim state is unavailable; backlog maintain --apply refused.\n");
  EXPECT_EQ(stored("a")["title"], "A");
}

// The three plans meet the three cases of adopt_step: a has an empty path and is filled, b has a
// path and keeps it, and zz has no row and is passed over while the run still returns 0.
TEST(OrphanPlans, FillsEmptyPlansOnlyAndSkipsUnknownNodes) {
  jiv::graph_test::seed(
      parse_rows(R"([{"id":"a","title":"A","plan_path":""},{"id":"b","title":"B","plan_path":"plans/keep.md"}])"));
  std::ostringstream err;
  std::map<std::string, std::filesystem::path> plans{
      {"a", "plans/a.md"}, {"b", "plans/other.md"}, {"zz", "plans/zz.md"}};
  EXPECT_EQ(mw::orphan_plans::run_adopt(graph(), plans, {}, err), 0) << err.str();
  EXPECT_EQ(stored("a")["plan_path"], "plans/a.md");
  EXPECT_EQ(stored("b")["plan_path"], "plans/keep.md");
}

// The steps share one store and build on each other, so their order matters: the second needs the
// mark set by the first, and the fourth needs it gone after the third.
TEST(MissionMark, MarksOnceAndUnmarksOnlyWhatWasMarked) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"a","title":"A"}])"));
  struct Step {
    const char* id;
    bool active;
    bool changed;
    bool marked_after;
  } steps[] = {{"a", true, true, true},
               {"a", true, false, true},
               {"a", false, true, false},
               {"a", false, false, false},
               {"zz", true, false, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.id) + (s.active ? " on" : " off"));
    ASSERT_OK_AND_ASSIGN(bool changed, mw::advance_cli::mission_active_at(graph(), s.id, s.active));
    EXPECT_EQ(changed, s.changed);
    // Looks at a even in the zz step, so it also shows that marking an unknown node leaves the
    // existing one alone.
    EXPECT_EQ(stored("a").contains("mission_active"), s.marked_after);
  }
}

// Each case seeds a single row and compares the store's version around the call, so an unneeded
// write is caught even where the row would look the same.
TEST(MissionMark, MatchesExactIdsAndSetsOnlyWhatIsNotTrue) {
  struct Case {
    const char* name;
    const char* row_id;
    const char* row;  // the row's other members
    const char* id;
    bool active;
    bool changed;
    // Absent and null are not told apart here, because the check below maps a missing member to
    // null.
    Json after;  // its mission_active, null when absent
  };
  for (const Case& c : std::vector<Case>{
           {"an id prefix is no match", "ab-1234", R"({"title":"A"})", "ab-12", true, false, nullptr},
           {"a false value becomes true", "ab-2234", R"({"mission_active":false})", "ab-2234", true, true, true},
           {"a text value becomes true", "ab-3234", R"({"mission_active":"true"})", "ab-3234", true, true, true},
           {"switching off removes a false value too", "ab-4234", R"({"mission_active":false})", "ab-4234", false,
            true, nullptr},
           {"a longer id is no match", "ab-5234", R"({"mission_active":true})", "ab-52345", false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    Json seeded = Json::parse(c.row);
    // The id is added here, so the row text in the table holds only the members that matter to the
    // case.
    seeded["id"] = c.row_id;
    jiv::graph_test::seed(Rows{seeded});
    ASSERT_OK_AND_ASSIGN(std::string before, mw::version(graph()));
    ASSERT_OK_AND_ASSIGN(bool changed, mw::advance_cli::mission_active_at(graph(), c.id, c.active));
    EXPECT_EQ(changed, c.changed);
    Json row = stored(c.row_id);
    EXPECT_EQ(row.contains("mission_active") ? row["mission_active"] : Json(nullptr), c.after);
    ASSERT_OK_AND_ASSIGN(std::string now, mw::version(graph()));
    // Both directions are checked: a changed row must move the version, and an unchanged one must
    // leave it equal.
    EXPECT_EQ(now == before, !c.changed) << "a call that changes nothing writes nothing";
  }
}

}  // namespace maintenance_writes_test

namespace state_clear_test {

namespace gs = jiv::graph_store;
namespace ns = jiv::backlog::node_state;
using gs::Json;
using jiv::graph_test::graph;

// Looks at n-1 only, the node both tests give a state. A failed read gives null here, which then
// fails the caller's comparison of the body.
Json stored_state() {
  auto rows = gs::read_rows(graph());
  const Json* r = rows ? gs::find_row(*rows, "n-1") : nullptr;
  return r && r->contains("current_state") ? (*r)["current_state"] : Json(nullptr);
}

// The clear must depend on the history being written: if the journal fails, the state has to
// remain, or its text would be lost from both places.
TEST(StateClear, AHistoryThatCannotBeWrittenRefusesTheClearAndKeepsTheState) {
  jiv::graph_test::seed({Json::parse(R"({"id":"n-1","title":"T","current_state":{"body":"keep me","revision":3}})")});
  // A file where the history directory belongs: the journal cannot be written.
  jiv::testing::write_file(jiv::backlog::note_history::history_path(graph()).parent_path(), "not a directory");
  auto r = ns::clear_state(graph(), "n-1", std::nullopt);
  ASSERT_FALSE(r);
  // A search from position 0 that returns 0 means the message starts with this text; what follows
  // it is left open.
  EXPECT_EQ(r.error().message().rfind("history write failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(stored_state()["body"], "keep me");
}

// n-0 has no state at all and its clear succeeds, while n-1 is at revision 5 and a clear that
// expects 4 must be a conflict.
TEST(StateClear, RevisionZeroRunsNoFrameAndAStaleRevisionWritesNothing) {
  jiv::graph_test::seed({Json::parse(R"({"id":"n-0","title":"T"})"),
                         Json::parse(R"({"id":"n-1","title":"T","current_state":{"body":"kept","revision":5}})")});
  // Neither call may reach the frame: with the graph lock held it would wait and fail.
  auto lock = gs::BoundedLock::acquire(graph(), std::chrono::seconds(1));
  // The lock is held until the end of the test, so it covers both calls below; without it they
  // would pass even if they entered the frame.
  ASSERT_OK(lock);
  EXPECT_OK(ns::clear_state(graph(), "n-0", std::nullopt));
  auto stale = ns::clear_state(graph(), "n-1", 4);
  ASSERT_FALSE(stale);
  // The kind matters, as a failure to get the lock would also make the call fail but would not
  // show that the revisions were compared.
  EXPECT_EQ(stale.error().kind, ns::StateError::Kind::Conflict);
  EXPECT_EQ(stored_state()["body"], "kept");
}

}  // namespace state_clear_test
