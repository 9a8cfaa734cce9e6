/*
 * Checks the summary's two methods on hand-filled values, without running a sweep. A table fills
 * one part of a fresh summary at a time to see whether it counts as naming a row, and a list of
 * holds with ages around the threshold shows which are marked escalated.
 */
#include "gc/sweep/summary.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace jiv::gc_sweep::summary_tests {
namespace {

// Guards the defaults that a reader of the summary relies on to tell "did not happen" from
// "happened and found nothing".
TEST(GcSummary, AnEmptySummaryHasNoRowsAndLeavesItsOptionalPartsAbsent) {
  GcSummary s;
  EXPECT_TRUE(s.no_rows());
  EXPECT_FALSE(s.hold_escalate_after_s);
  EXPECT_FALSE(s.roles);
  EXPECT_FALSE(s.schema_skew);
  EXPECT_FALSE(s.registry_unreadable);
}

// Any list that names a row counts; the receipt files, the settled do rows and
// the nudge plan name none.
TEST(GcSummary, EveryRowListCountsAndTheOthersDoNot) {
  using Fill = std::function<void(GcSummary&)>;
  // One table entry: the label printed on failure, the step that fills a single part of the
  // summary, and whether that part names a registry row.
  struct Case {
    const char* name;
    Fill fill;
    bool rows;
  };
  // A new list in the summary needs an entry here too, with false when what it holds is not a row.
  // The schema skew entry shows that a field which is set but is no list also leaves the summary
  // without rows.
  const Case cases[] = {
      {"retired", [](GcSummary& s) { s.retired.push_back({"w", "b"}); }, true},
      {"pruned", [](GcSummary& s) { s.pruned.push_back({"w", "t"}); }, true},
      {"prune failed", [](GcSummary& s) { s.prune_failed.push_back({"w", "t"}); }, true},
      {"shared tree", [](GcSummary& s) { s.kept_shared_tree.push_back({"w", "x"}); }, true},
      {"descendants", [](GcSummary& s) { s.kept_live_descendants.push_back({"w", "c"}); }, true},
      {"operator", [](GcSummary& s) { s.kept_operator.push_back("w"); }, true},
      {"teamed", [](GcSummary& s) { s.kept_promoted.push_back("w"); }, true},
      {"not spawn", [](GcSummary& s) { s.kept_not_spawn.push_back({"w", ""}); }, true},
      {"no provenance", [](GcSummary& s) { s.kept_no_provenance.push_back("w"); }, true},
      {"conflict", [](GcSummary& s) { s.kept_node_conflict.push_back({"w", "a", "b"}); }, true},
      {"pr contradicts", [](GcSummary& s) { s.kept_pr_contradicts.push_back({"w", "a", "b"}); }, true},
      {"planning", [](GcSummary& s) { s.kept_planning_unclosed.push_back({"w", "N"}); }, true},
      {"open work", [](GcSummary& s) { s.kept_open_work.push_back({"w", "N", "s", "r"}); }, true},
      {"open work stale", [](GcSummary& s) { s.kept_open_work_stale.push_back({"w", "N", "s", "r"}); }, true},
      {"active", [](GcSummary& s) { s.kept_active.push_back({"w", 3}); }, true},
      {"attended", [](GcSummary& s) { s.kept_attended.push_back({"w", "d"}); }, true},
      {"probe unread", [](GcSummary& s) { s.kept_probe_unread.push_back({"w", "d"}); }, true},
      {"unresolved", [](GcSummary& s) { s.kept_transcript_unresolved.push_back({"w", 1, false}); }, true},
      {"graph unreadable", [](GcSummary& s) { s.kept_graph_unreadable.push_back("w"); }, true},
      {"open do row", [](GcSummary& s) { s.kept_open_do_row.push_back({"w", "N"}); }, true},
      {"open pr", [](GcSummary& s) { s.kept_open_pr.push_back({"w", "N"}); }, true},
      {"live claim", [](GcSummary& s) { s.kept_live_claim.push_back({"w", "d"}); }, true},
      {"dirty", [](GcSummary& s) { s.kept_dirty.push_back({"w", "/t"}); }, true},
      {"unmerged", [](GcSummary& s) { s.kept_unmerged.push_back({"w", "/t"}); }, true},
      {"unprobed", [](GcSummary& s) { s.kept_unprobed.push_back({"w", "/t"}); }, true},
      {"stop refused", [](GcSummary& s) { s.stop_refused.push_back({"w", "d"}); }, true},
      {"needs live stop", [](GcSummary& s) { s.needs_live_stop.push_back({"w", "d"}); }, true},
      {"staging note", [](GcSummary& s) { s.dry_run_unverified.push_back({"w", "n"}); }, true},
      {"receipt failure", [](GcSummary& s) { s.kept_no_receipt.push_back({"w", "e"}); }, true},
      {"hold", [](GcSummary& s) { s.holds.push_back(Hold{"w", "open pr", "N", std::nullopt, "unmeasured"}); }, true},
      {"release refused", [](GcSummary& s) { s.release_refused.push_back("w: release refused"); }, true},
      {"open pr row", [](GcSummary& s) { s.open_pr_rows.push_back(OpenPrRow{}); }, true},
      {"dead work row", [](GcSummary& s) { s.dead_work_rows.push_back(OpenPrRow{}); }, true},
      {"expired receipt", [](GcSummary& s) { s.expired_receipts.push_back("a.json"); }, false},
      {"kept receipt", [](GcSummary& s) { s.kept_receipts.push_back({"a.json", "n"}); }, false},
      {"settled do row", [](GcSummary& s) { s.settled_do_rows.push_back({"N", "codex", "s"}); }, false},
      {"settle refused", [](GcSummary& s) { s.settle_refused.push_back({"N", "why"}); }, false},
      {"nudge", [](GcSummary& s) { s.open_pr_nudge.push_back({"w", "nudge"}); }, false},
      {"schema skew", [](GcSummary& s) { s.schema_skew = SchemaSkew{41, 40}; }, false},
  };
  for (const auto& c : cases) {
    // A fresh summary for each case keeps one filled list from hiding that another is left out of
    // the check.
    GcSummary s;
    c.fill(s);
    // The flag is turned round because no_rows answers the opposite question: a case with rows
    // expects false.
    EXPECT_EQ(s.no_rows(), !c.rows) << c.name;
  }
}

// Covers both sides of the border and both ages that cannot be compared: 5399 is one second short,
// 5400 is exactly enough, -1 is negative and the last is absent.
TEST(ReapHolds, EscalatedOnceHeldAtLeastTheThreshold) {
  GcSummary s;
  // The holds start out marked escalated, so the three false results also prove that the call
  // clears an old mark instead of only adding new ones.
  for (std::optional<std::int64_t> age : {std::optional<std::int64_t>(5399), std::optional<std::int64_t>(5400),
                                          std::optional<std::int64_t>(-1), std::optional<std::int64_t>()})
    s.holds.push_back({"w", "open pr", "", age, "", true});
  s.mark_escalated(5400);
  // The threshold is stored as well, so whoever prints the summary can say which limit the marks
  // were made with.
  EXPECT_EQ(s.hold_escalate_after_s, 5400u);
  std::vector<bool> got;
  for (const auto& h : s.holds) got.push_back(h.escalated);
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, false}));
}

}  // namespace
}  // namespace jiv::gc_sweep::summary_tests
