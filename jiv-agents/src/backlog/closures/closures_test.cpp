// The closure sweeps over rows in memory: epics closed pass after pass, the
// containment cascade with and without declared surfaces and evidence, the
// stranded sweeps, the shared execute sessions, and the selections.

#include "backlog/closures/closures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::closures {
namespace {

using graph_store::Json;

// Expects the text of a JSON array; malformed text throws from the parser and fails the test.
Rows rows_of(const std::string& text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// An unknown id records a failure and yields a null value instead of dereferencing a null pointer.
// The reference otherwise points into the given rows, which must outlive it.
const Json& row(const Rows& rows, const char* id) {
  static const Json none;
  const Json* r = graph_store::find_row(rows, id);
  EXPECT_NE(r, nullptr) << id;
  return r ? *r : none;
}

// Only the leaf starts out completed. Pass one closes c, pass two b and pass three a, so the
// returned order shows the passes and not the sorted ids.
TEST(DoneEpics, AChainClosesOneLevelPerPass) {
  Rows rows = rows_of(R"([
    {"id":"a"},{"id":"b","parent":"a","completion_note":""},{"id":"c","parent":"b"},
    {"id":"leaf","parent":"c","completed_at":"2026-01-01T00:00:00Z"}])");
  // b is not selected yet because its child c is still open.
  EXPECT_EQ(strandable_epic_ids(rows), (IdSet{"c"}));
  EXPECT_EQ(sweep_close_done_epics(rows), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(row(rows, "c")["completion_note"], "auto-closed: all children complete");
  EXPECT_EQ(row(rows, "b")["completion_note"], "");  // a string note of its own stays
  EXPECT_EQ(row(rows, "a")["status"], "done");
  EXPECT_TRUE(sweep_close_done_epics(rows).empty());  // a rerun changes nothing
}

TEST(DoneEpics, WhatHoldsAParentOpen) {
  struct Case {
    const char* name;
    const char* rows;
    IdSet selected;
  };
  // Each case runs on its own rows, and its name is printed on a mismatch. The first shows that a
  // completed_at on every child is not enough when all are superseded; the second, that a live
  // child superseded by its own parent does not hold that parent open once another child has
  // closed.
  const std::vector<Case> cases = {
      {"all children superseded",
       R"([{"id":"p"},{"id":"x","parent":"p","status":"superseded","completed_at":"t"}])", {}},
      {"a closed child and a live child the parent supersedes",
       R"([{"id":"p"},{"id":"x","parent":"p","completed_at":"t"},
           {"id":"y","parent":"p","superseded_by":"p","supersession":{}}])",
       {"p"}},
      {"reopened after its last child closed",
       R"([{"id":"p","reopened_at":"2026-02-01T00:00:00Z"},{"id":"x","parent":"p","completed_at":"2026-01-01T00:00:00Z"}])",
       {}},
      {"a parent naming no row", R"([{"id":"x","parent":"ghost","completed_at":"t"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strandable_epic_ids(rows_of(c.rows)), c.selected) << c.name;
}

// Each row takes a different path through the cascade: no surfaces, a surface that matches, one
// that does not, a match by pull request number, a reopening after the merge, and a node already
// completed.
TEST(ContainedCascade, ClosesWhatTheMergeCoversAndReleasesTheRest) {
  Rows rows = rows_of(R"([
    {"id":"own","pr_number":40,"pr_url":"https://github.com/o/r/pull/40"},
    {"id":"plain","contained_in":"own","completion_note":"old"},
    {"id":"touched","contained_in":"own","containment_surfaces":["./src\\a.rs"]},
    {"id":"untouched","contained_in":"own","containment_surfaces":["docs/x.md"],"pr_number":7,
     "additional_prs":[{"number":40,"url":"https://github.com/O/R/pull/40"},{"number":12.0},{"number":9}]},
    {"id":"ownpr","contained_in":"own","containment_surfaces":["docs/y.md"],"pr_number":40},
    {"id":"reopened","contained_in":"own","reopened_at":"2026-03-01T00:00:00Z"},
    {"id":"done","contained_in":"own","completed_at":"t"}])");
  // The blank file name checks that such entries are dropped rather than matched.
  PrEvidence ev{{"src/a.rs", "  "}, 40};
  // The merge falls on 1 February and "reopened" was reopened on 1 March, so it is passed over and
  // appears in neither list.
  ContainedCascade out = cascade_close_contained(rows, "own", "2026-02-01T00:00:00Z", ev);
  // "plain" declares nothing, "touched" matches src/a.rs once normalized, and "ownpr" closes on
  // number 40 although docs/y.md was not changed.
  EXPECT_EQ(out.closed, (std::vector<std::string>{"plain", "touched", "ownpr"}));
  EXPECT_EQ(out.released, (std::vector<std::string>{"untouched"}));
  const std::string note = "auto-closed: shipped inside own (PR #40); cost and session are recorded on own";
  // The earlier note "old" is overwritten.
  EXPECT_EQ(row(rows, "plain")["completion_note"], note);
  EXPECT_EQ(row(rows, "plain")["merge_status"], "merged");
  const Json& u = row(rows, "untouched");
  EXPECT_FALSE(u.contains("contained_in"));
  EXPECT_EQ(u["released_from"], "own");
  EXPECT_EQ(u["pr_number"], 7);  // its own PR is not the owner's
  // The reference to 40 goes although its URL differs in letter case from the container's; 12.0
  // and 9 are not the owner's and stay as written.
  EXPECT_EQ(u["additional_prs"], Json::parse(R"([{"number":12.0},{"number":9}])"));
  EXPECT_FALSE(row(rows, "reopened").contains("completed_at"));
  // Without evidence every declaring node is released; the note names "its PR"
  // when the container carries none.
  Rows bare = rows_of(R"([{"id":"c"},{"id":"d","contained_in":"c","containment_surfaces":["a"]},
                          {"id":"e","contained_in":"c"}])");
  // Container c is itself open here: the cascade does not check that, so choosing a closed
  // container is up to the caller.
  ContainedCascade plain = cascade_close_contained(bare, "c", std::nullopt, std::nullopt);
  EXPECT_EQ(plain.closed, (std::vector<std::string>{"e"}));
  EXPECT_EQ(plain.released, (std::vector<std::string>{"d"}));
  EXPECT_EQ(row(bare, "e")["completion_note"],
            "auto-closed: shipped inside c (its PR); cost and session are recorded on c");
  // merge_status is tied to a merge time, and none was given.
  EXPECT_FALSE(row(bare, "e").contains("merge_status"));
}

// "late" was reopened a month after box closed, "kid" sits under a completed parent, and the
// parent of "lost" has no row.
TEST(StrandedSweeps, AContainerClosedByHandAndOrphansUnderAClosedParent) {
  Rows rows = rows_of(R"([
    {"id":"box","completed_at":"2026-01-01T00:00:00Z"},
    {"id":"in1","contained_in":"box"},
    {"id":"in2","contained_in":"box","containment_surfaces":["a.md"]},
    {"id":"late","contained_in":"box","reopened_at":"2026-02-01T00:00:00Z"},
    {"id":"top"},
    {"id":"mid","parent":"top","completed_at":"t"},
    {"id":"kid","parent":"mid"},
    {"id":"lost","parent":"nobody"}])");
  // The selection ignores declared surfaces, so in2 is listed here although the sweep goes on to
  // release it instead of closing it.
  EXPECT_EQ(strandable_contained_ids(rows), (IdSet{"in1", "in2"}));
  EXPECT_EQ(strandable_orphan_ids(rows), (IdSet{"kid"}));
  ContainedCascade out = sweep_close_stranded_contained(rows);
  EXPECT_EQ(out.closed, (std::vector<std::string>{"in1"}));
  EXPECT_EQ(out.released, (std::vector<std::string>{"in2"}));
  EXPECT_FALSE(row(rows, "late").contains("completed_at"));
  // mid is closed and its own parent top is live, so kid moves up one level to top.
  EXPECT_EQ(sweep_reparent_stranded_orphans(rows), (std::vector<workflows::Reparent>{{"kid", "top"}}));
  EXPECT_EQ(row(rows, "lost")["parent"], "nobody");
}

// Only a holds execute sessions. b reaches the same pull request through additional_prs, c has the
// URL but already has a sessions array, and d points at another pull request.
TEST(CarriedSessions, SharedByPullRequestUrl) {
  Rows rows = rows_of(R"([
    {"id":"a","pr_number":5,"pr_url":"https://github.com/o/r/pull/5",
     "sessions":[{"phase":"plan","harness":"claude","session_id":"p"},
                 {"phase":"execute","harness":"codex","session_id":"x2"},
                 {"phase":"execute","harness":"codex","session_id":"x1"}]},
    {"id":"b","additional_prs":[{"number":5,"url":"https://github.com/o/r/pull/5"}]},
    {"id":"c","pr_number":5,"pr_url":"https://github.com/o/r/pull/5","sessions":[]},
    {"id":"d","pr_number":6,"pr_url":"https://github.com/o/r/pull/6"}])");
  EXPECT_EQ(sweep_stamp_carried_sessions(rows), (std::vector<std::string>{"b"}));
  // The plan session is not shared, and x1 comes before x2 although a lists them the other way
  // round, because the sweep sorts by key.
  EXPECT_EQ(row(rows, "b")["sessions"], Json::parse(R"([{"phase":"execute","harness":"codex","session_id":"x1"},
                                                         {"phase":"execute","harness":"codex","session_id":"x2"}])"));
  // An empty array is a value of its own and is not filled.
  EXPECT_EQ(row(rows, "c")["sessions"], Json::array());
  EXPECT_FALSE(row(rows, "d").contains("sessions"));
}

// A caller can preview the sweeps by running them on a copy, since copied rows share no state with
// the originals.
TEST(Preview, OnACopyTheRowsStayUnchanged) {
  const Rows rows = rows_of(R"([{"id":"p"},{"id":"x","parent":"p","completed_at":"t"},
                               {"id":"box","completed_at":"t"},{"id":"in","contained_in":"box"}])");
  Rows copy = rows;
  EXPECT_FALSE(sweep_close_done_epics(copy).empty());
  EXPECT_FALSE(sweep_close_stranded_contained(copy).closed.empty());
  EXPECT_EQ(rows, rows_of(R"([{"id":"p"},{"id":"x","parent":"p","completed_at":"t"},
                              {"id":"box","completed_at":"t"},{"id":"in","contained_in":"box"}])"));
  // Shows that the sweeps did change the copy; without that, the unchanged originals would prove
  // little.
  EXPECT_NE(copy, rows);
}

}  // namespace
}  // namespace jiv::backlog::closures
