// The trend folds' selections, orderings and projections, each over a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_text/time_text.h"
#include "evals/trend/orderings.h"

namespace jiv::evals_trend {
namespace {

// Builds small histories and task statistics by hand and checks what the trend folds select, order
// and print from them. Row tests start from JSON text: trend_rows turns each array element into a
// Row with row_of, and most selections are then compared through task_ids, so both membership and
// order count. Tests over statistics skip the rows and fill a TaskStat through stat, which sets
// the counts directly. Rates and task projections are compared as compact text, which also pins
// key order and number form. The tests share no state.
std::vector<Row> trend_rows(const char* lines) {
  std::vector<Row> out;
  for (const auto& line : Json::parse(lines)) out.push_back(row_of(line));
  return out;
}

std::vector<std::string> task_ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.task_id);
  return out;
}

// Dereferences the parse result unchecked, so `ts` must be a valid RFC 3339 text; offsets are
// fine, since instants compare as points in time.
Instant at(const char* ts) { return *time_text::parse_rfc3339(ts); }

// Members of the wrong type read as absent instead of failing the row: the string "true" is not a
// pass, the number 7 gives tier "unknown" and "yesterday" gives no instant. An element that is no
// object at all, the 5, still yields a row, with an empty object as its raw value.
TEST(TrendOrderings, RowsReadTheirMembers) {
  const auto rows = trend_rows(
      R"([{"task_id":"t","tier":"regression","variant":"v","bank_rev":"r","ts":"2025-01-01T00:00:00+01:00","pass":true},
          {"pass":"true","tier":7,"ts":"yesterday"}, 5])");
  EXPECT_EQ(rows[0].tier, "regression");
  EXPECT_EQ(rows[0].variant, "v");
  EXPECT_EQ(rows[0].bank_rev, "r");
  // Midnight at +01:00 is 23:00 UTC on the day before, so the offset has to be applied and not
  // dropped.
  EXPECT_EQ(rows[0].ts, at("2024-12-31T23:00:00Z"));
  EXPECT_TRUE(rows[0].pass);
  EXPECT_EQ(rows[1].task_id, "");
  EXPECT_EQ(rows[1].tier, "unknown");
  EXPECT_FALSE(rows[1].variant || rows[1].bank_rev || rows[1].ts || rows[1].pass);
  EXPECT_EQ(rows[2].raw, Json::object());
}

// One table feeds every selection, with rows placed on the boundaries: "start" and "end" sit
// exactly on the window's edges, "after" is one millisecond past it, and "inside" is 10:00 UTC
// once its offset is applied. Near misses such as "Baseline" and "regressionx" show that names
// match exactly, case included. Rows without a readable time fall outside the window.
TEST(TrendOrderings, RowSelections) {
  const auto rows = trend_rows(R"([
    {"task_id":"start","ts":"2025-01-01T00:00:00Z","tier":"regression"},
    {"task_id":"inside","ts":"2025-01-01T12:00:00+02:00","variant":"baseline","bank_rev":"r1"},
    {"task_id":"end","ts":"2025-01-02T00:00:00Z","variant":"v2","bank_rev":"r1","tier":"regressionx"},
    {"task_id":"after","ts":"2025-01-02T00:00:00.001Z","variant":"v3"},
    {"task_id":"undated","tier":"regression"},
    {"task_id":"unreadable","ts":"soon","variant":"Baseline","bank_rev":""}])");
  // baseline_rows takes a row with no variant as baseline, while variant_rows with "baseline"
  // wants the member spelled out, hence three ids against one. In the same way an empty revision
  // differs from none: "" matches "unreadable", and nullopt matches rows that lack the member.
  struct Case {
    const char* name;
    std::vector<Row> got;
    std::vector<std::string> expected;
  } cases[] = {
      {"window open at the start, closed at the end",
       in_window(rows, at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")),
       {"inside", "end"}},
      {"baseline", baseline_rows(rows), {"start", "inside", "undated"}},
      {"variant v2", variant_rows(rows, "v2"), {"end"}},
      {"variant baseline", variant_rows(rows, "baseline"), {"inside"}},
      {"revision r1", rows_at_revision(rows, std::string("r1")), {"inside", "end"}},
      {"revision empty", rows_at_revision(rows, std::string("")), {"unreadable"}},
      {"no revision", rows_at_revision(rows, std::nullopt), {"start", "after", "undated"}},
      {"regression", regression_rows(rows), {"start", "undated"}},
  };
  for (const auto& c : cases) EXPECT_EQ(task_ids(c.got), c.expected) << c.name;
  // No row is filtered here, and each keeps its raw JSON, even where `ts` could not be read.
  const auto raw = qualification_rows(rows);
  ASSERT_EQ(raw.size(), rows.size());
  EXPECT_EQ(raw[5], Json::parse(R"({"task_id":"unreadable","ts":"soon","variant":"Baseline","bank_rev":""})"));
}

// `fold` picks the denominator the folds use: the graded count when false, the run count when
// true. The remaining class counts are left for the caller to set.
TaskStat stat(const char* id, const char* tier, std::uint64_t runs, std::uint64_t grades, std::uint64_t passes,
              bool fold = false) {
  TaskStat s;
  s.task_id = id;
  s.tier = tier;
  s.runs = runs;
  s.grades = grades;
  s.passes = passes;
  s.legacy_fold = fold;
  return s;
}

// A task is flaky when its passes lie strictly between zero and its denominator. "fold" has 2
// passes over 4 runs and is flaky; "graded" has 2 over 2 grades and is not, although it also ran 4
// times. A regression-tier task alarms below a full pass, and also with a zero denominator, as
// "empty" does. Both results keep the input order.
TEST(TrendOrderings, FlakyTasksAndRegressions) {
  const std::vector<TaskStat> stats = {
      stat("half", "regression", 4, 4, 2),       stat("all", "regression", 3, 3, 3),
      stat("none", "regression", 3, 3, 0),       stat("empty", "regression", 2, 0, 0),
      stat("fold", "capability", 4, 1, 2, true), stat("graded", "capability", 4, 2, 2),
      stat("loose", "Regression", 2, 2, 0),
  };
  EXPECT_EQ(flaky_tasks(stats), (std::vector<std::string>{"half", "fold"}));
  EXPECT_EQ(regressions(stats), (std::vector<std::string>{"half", "none", "empty"}));
}

// The newest rows must all pass for the last N attempts, so the early failure of "late" does not
// matter at N = 3 but rules it out at 5, where it also has too few rows. "a-moved" is out at any N
// because its newest tier is no longer capability. At N = 0 no pass is needed and even "c-failed"
// qualifies. Ids come out sorted, not in file order.
TEST(TrendOrderings, GraduationCandidates) {
  const auto rows = trend_rows(R"([
    {"task_id":"late","tier":"capability","pass":false},
    {"task_id":"late","tier":"capability","pass":true},
    {"task_id":"late","tier":"capability","pass":true},
    {"task_id":"late","tier":"capability","pass":true},
    {"task_id":"b-two","tier":"capability","pass":true},
    {"task_id":"b-two","tier":"capability","pass":true},
    {"task_id":"a-moved","tier":"capability","pass":true},
    {"task_id":"a-moved","tier":"capability","pass":true},
    {"task_id":"a-moved","tier":"capability","pass":true},
    {"task_id":"a-moved","tier":"regression","pass":true},
    {"task_id":"c-failed","tier":"capability","pass":false}])");
  struct Case {
    std::size_t n;
    std::vector<std::string> expected;
  } cases[] = {
      {3, {"late"}},
      {2, {"b-two", "late"}},
      {0, {"b-two", "c-failed", "late"}},
      {5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(graduation_candidates(rows, c.n), c.expected) << "N = " << c.n;
}

// The last row of a task decides its tier, so "z" ends as regression, and a row without a tier
// gives "unknown".
TEST(TrendOrderings, TaskTiersAndRegressedTasks) {
  const auto tiers = task_tiers(trend_rows(R"([
    {"task_id":"z","tier":"capability"}, {"task_id":"a","tier":"capability"},
    {"task_id":"z","tier":"regression"}, {"task_id":"m"}])"));
  EXPECT_EQ(tiers, (std::map<std::string, std::string>{{"a", "capability"}, {"m", "unknown"}, {"z", "regression"}}));

  const std::map<std::string, std::string> known = {{"r1", "regression"}, {"r2", "regression"}, {"c", "capability"}};
  const Json per_task = Json::parse(R"({
    "r2": {"verdict":"regressed"}, "gone": {"verdict":"regressed"}, "c": {"verdict":"regressed"},
    "r1": {"verdict":"regressed"}, "r3": {"verdict":"improved"}, "r4": {"verdict":["regressed"]}})");
  // The result follows the key order of `per_task`, r2 before r1, and not the sorted order of
  // `known`. A regressed verdict counts for a task known to be in the regression tier, which drops
  // "c" and "gone"; a verdict that is not a string must be passed over without throwing.
  EXPECT_EQ(regressed_tasks(per_task, known), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_FALSE(is_regressed_task("gone", per_task.at("gone"), known));
}

// Ties go to the smallest revision: "a" and "b" both occur twice and "a" wins. Rows without a
// revision do not vote, so a single "b" beats three nulls, and with no votes there is no answer.
TEST(TrendOrderings, ModalRevision) {
  struct Case {
    const char* revs;
    std::optional<std::string> expected;
  } cases[] = {
      {R"(["b","a","b","a"])", "a"},    {R"(["b","a","b","a","c","c","c"])", "c"},
      {R"(["b",null,null,null])", "b"}, {R"([null])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    // A null stands for a row that lacks `bank_rev` altogether, so it becomes an empty object.
    for (const auto& rev : Json::parse(c.revs))
      rows.push_back(row_of(rev.is_null() ? Json::object() : Json{{"bank_rev", rev}}));
    EXPECT_EQ(modal_revision(rows), c.expected) << c.revs;
  }
}

// Strings, booleans and missing members are dropped, while a negative number is kept. The result
// is sorted because median_sorted relies on that: with four values it averages the middle two,
// (1.5 + 3) / 2 = 2.25.
TEST(TrendOrderings, CohortDurationsAndTheirMedian) {
  const auto rows = trend_rows(R"([{"duration_s":3}, {"duration_s":"9"}, {"duration_s":1.5}, {}, {"duration_s":-2},
                                   {"duration_s":true}, {"duration_s":10}])");
  const std::vector<double> d = cohort_durations(rows);
  EXPECT_EQ(d, (std::vector<double>{-2, 1.5, 3, 10}));
  EXPECT_EQ(median_sorted(d), 2.25);
  EXPECT_EQ(median_sorted({1, 4, 8}), 4.0);
  EXPECT_EQ(median_sorted({}), std::nullopt);
}

// Rates divide by the summed denominators, not by the runs shown beside them. Capability has 3
// passes over 4 runs (legacy fold) plus 2 grades, giving 0.5; regression has 2 over 3 grades,
// giving 0.6667 despite 8 runs. A tier with nothing to divide by reports 0.0.
TEST(TrendOrderings, PerTierRates) {
  const std::vector<TaskStat> stats = {stat("a", "regression", 3, 3, 2), stat("b", "capability", 4, 1, 1, true),
                                       stat("c", "regression", 5, 0, 0), stat("d", "capability", 2, 2, 2),
                                       stat("e", "idle", 2, 0, 0)};
  EXPECT_EQ(json_text::compact_dumps(tier_rates(stats)), R"({"capability":{"runs":6,"passes":3,"pass_rate":0.5},)"
                                                         R"("idle":{"runs":2,"passes":0,"pass_rate":0.0},)"
                                                         R"("regression":{"runs":8,"passes":2,"pass_rate":0.6667}})");
}

// "empty" has a zero denominator and must show pass_k false and a rate of 0.0, so no attempts
// never read as a full pass.
TEST(TrendOrderings, PerTaskRows) {
  TaskStat fold = stat("fold", "capability", 4, 1, 2, true);
  fold.infrastructure = 1;
  fold.unavailable = 2;
  fold.ungraded = 3;
  fold.legacy = 4;
  const std::vector<TaskStat> stats = {fold, stat("all", "regression", 7, 3, 3), stat("none", "regression", 3, 3, 0),
                                       stat("empty", "regression", 0, 0, 0)};
  struct Case {
    const char* name;
    const std::map<std::string, std::uint64_t>* planned;
    std::vector<std::string> rows;
  };
  // "fold" is left out of the plan to cover a task nobody planned.
  const std::map<std::string, std::uint64_t> planned = {{"all", 5}, {"none", 4}, {"empty", 3}};
  const Case cases[] = {
      {"no plan",
       nullptr,
       {R"({"task_id":"fold","tier":"capability","runs":4,"passes":2,"pass_at_1":0.5,"pass_k":false,"flake":true,)"
        R"("grades":1,"grade_den":4,"attempts":{"infrastructure":1,"unavailable":2,"ungraded":3,"legacy":4},"legacy_fold":true})",
        R"({"task_id":"all","tier":"regression","runs":7,"passes":3,"pass_at_1":1.0,"pass_k":true,"flake":false,)"
        R"("grades":3,"grade_den":3,"attempts":{"infrastructure":0,"unavailable":0,"ungraded":0,"legacy":0},"legacy_fold":false})",
        R"({"task_id":"none","tier":"regression","runs":3,"passes":0,"pass_at_1":0.0,"pass_k":false,"flake":false,)"
        R"("grades":3,"grade_den":3,"attempts":{"infrastructure":0,"unavailable":0,"ungraded":0,"legacy":0},"legacy_fold":false})",
        R"({"task_id":"empty","tier":"regression","runs":0,"passes":0,"pass_at_1":0.0,"pass_k":false,"flake":false,)"
        R"("grades":0,"grade_den":0,"attempts":{"infrastructure":0,"unavailable":0,"ungraded":0,"legacy":0},"legacy_fold":false})"}},
  };
  for (const auto& c : cases) {
    const Json got = task_rows(stats, c.planned);
    ASSERT_EQ(got.size(), c.rows.size()) << c.name;
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(json_text::compact_dumps(got[i]), c.rows[i]) << c.name;
  }
  // the planned-attempts keys follow the flag, only when a plan is given
  const Json with_plan = task_rows(stats, &planned);
  // Completion is runs over planned attempts and may exceed one: 7 of 5 gives 1.4. Missing
  // attempts stop at zero there instead of wrapping below it. An unplanned task gets zeros and no
  // division.
  struct Planned {
    std::size_t row;
    const char* tail;
  } tails[] = {
      {0, R"("legacy_fold":true,"expected_attempts":0,"missing_attempts":0,"completion":0.0})"},
      {1, R"("legacy_fold":false,"expected_attempts":5,"missing_attempts":0,"completion":1.4})"},
      {2, R"("legacy_fold":false,"expected_attempts":4,"missing_attempts":1,"completion":0.75})"},
      {3, R"("legacy_fold":false,"expected_attempts":3,"missing_attempts":3,"completion":0.0})"},
  };
  for (const auto& t : tails)
    EXPECT_TRUE(json_text::compact_dumps(with_plan[t.row]).ends_with(t.tail)) << with_plan[t.row].dump();
  // two of three rounds to four decimals, halves away from zero
  EXPECT_EQ(json_text::compact_dumps(task_rows({stat("t", "x", 3, 3, 2)}, nullptr)[0]["pass_at_1"]), "0.6667");
  EXPECT_EQ(round4(0.00005), 0.0001);
  EXPECT_EQ(round4(-0.00005), -0.0001);
}

}  // namespace
}  // namespace jiv::evals_trend
