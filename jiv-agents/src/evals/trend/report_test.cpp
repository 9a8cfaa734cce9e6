// Task statistics over the trailing run, the report document and its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evals/trend/testing/history_rows.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {
namespace {

using testing::days_ago;
using testing::kGradedObs;
using testing::reference;
using testing::rows_of;

// Runs hand-written history lines through the statistics and the report, and checks the counts,
// the document and the printed text. line and lines assemble JSON text, rows_of parses it into
// rows, and days_ago stamps them relative to a fixed reference time, so the window tests do not
// depend on the clock. These observation texts, together with kGradedObs and a missing `obs`,
// steer a row into each of the five attempt classes.
constexpr const char* kUngraded = R"({"grader_ran":false})";
constexpr const char* kUnavailable = R"({"gate_blocked":true})";
constexpr const char* kInfra = R"({"fixture_prepared":false})";

// One history line of task `task`; `obs` null for a legacy line.
std::string line(const char* task, const char* tier, bool pass, const char* obs = nullptr, const std::string& ts = "") {
  // The arguments are pasted in unescaped, so ids and tiers must not hold quotes or backslashes,
  // and `obs` must itself be valid JSON. Without `ts` the row has no time and falls outside every
  // window.
  std::string out =
      std::string(R"({"task_id":")") + task + R"(","tier":")" + tier + R"(","pass":)" + (pass ? "true" : "false");
  if (obs) out += std::string(R"(,"obs":)") + obs;
  if (!ts.empty()) out += R"(,"ts":")" + ts + "\"";
  return out + "}";
}

std::string lines(const std::vector<std::string>& each) {
  std::string out = "[";
  // The text starts as a single bracket, so a size above one means an element is already there and
  // a comma is due. An empty list gives "[]".
  for (const auto& l : each) out += (out.size() > 1 ? "," : "") + l;
  return out + "]";
}

// Rows run from oldest to newest. As soon as one row of the run has a class other than legacy,
// passes count graded rows alone: in the five-class case all five rows pass, yet passes is 1. With
// legacy rows only, every pass counts. The "ungraded only" case has a passing row and still ends
// with no passes, because nothing was graded.
TEST(TaskStats, TrailingRunOfTheNewestTierWithItsClasses) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string tier;
    std::uint64_t runs, passes, grades, infrastructure, unavailable, ungraded, legacy;
    bool legacy_fold;
  } cases[] = {
      {"only the newest tier's run counts",
       {line("t", "capability", true), line("t", "capability", true), line("t", "regression", false),
        line("t", "regression", true)},
       "regression",
       2,
       1,
       0,
       0,
       0,
       0,
       2,
       true},
      {"a run broken by another tier starts after it",
       {line("t", "regression", true), line("t", "capability", true), line("t", "regression", false)},
       "regression",
       1,
       0,
       0,
       0,
       0,
       0,
       1,
       true},
      {"three legacy rows, two passing",
       {line("t", "x", true), line("t", "x", false), line("t", "x", true)},
       "x",
       3,
       2,
       0,
       0,
       0,
       0,
       3,
       true},
      {"graded pass and two unavailable",
       {line("t", "x", true, kGradedObs), line("t", "x", true, kUnavailable), line("t", "x", false, kUnavailable)},
       "x",
       3,
       1,
       1,
       0,
       2,
       0,
       0,
       false},
      {"each of the five classes; only graded passes count",
       {line("t", "x", true, kGradedObs), line("t", "x", true, kUngraded), line("t", "x", true, kUnavailable),
        line("t", "x", true, kInfra), line("t", "x", true)},
       "x",
       5,
       1,
       1,
       1,
       1,
       1,
       1,
       false},
      {"ungraded only",
       {line("t", "x", true, kUngraded), line("t", "x", false, kUngraded)},
       "x",
       2,
       0,
       0,
       0,
       0,
       2,
       0,
       false},
  };
  for (const auto& c : cases) {
    const auto got = stats(rows_of(lines(c.rows)));
    // Every case uses the single task "t"; stopping here on a wrong size keeps the access to the
    // first element valid.
    ASSERT_EQ(got.size(), 1u) << c.name;
    const TaskStat& s = got[0];
    EXPECT_EQ(s.tier, c.tier) << c.name;
    EXPECT_EQ(s.runs, c.runs) << c.name;
    EXPECT_EQ(s.passes, c.passes) << c.name;
    EXPECT_EQ(s.grades, c.grades) << c.name;
    EXPECT_EQ(s.infrastructure, c.infrastructure) << c.name;
    EXPECT_EQ(s.unavailable, c.unavailable) << c.name;
    EXPECT_EQ(s.ungraded, c.ungraded) << c.name;
    EXPECT_EQ(s.legacy, c.legacy) << c.name;
    EXPECT_EQ(s.legacy_fold, c.legacy_fold) << c.name;
  }
  // Tasks come out in increasing id whatever the file order.
  const auto two = stats(rows_of(lines({line("b", "x", true), line("a", "x", true), line("b", "x", true)})));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].task_id, "a");
  // The row of "a" between the two rows of "b" does not break b's run, since rows are grouped by
  // task before the run is followed.
  EXPECT_EQ(two[1].runs, 2u);
}

// With seven stale days the window is open at its start and closed at the reference time. The
// alarm sees rows inside it, while tiers, tasks and flakes use the whole history, so the same task
// can look different in the two parts.
TEST(EvalsReport, DocumentWithRegressionAlarmOverTheStaleWindow) {
  const auto rows = rows_of(lines({
      // failed before the window, passing inside it: no alarm
      line("r-healed", "regression", false, kGradedObs, days_ago(9)),
      line("r-healed", "regression", true, kGradedObs, days_ago(2)),
      // mostly passing, but one failure inside the window: alarmed
      line("r-broke", "regression", true, kGradedObs, days_ago(20)),
      line("r-broke", "regression", true, kGradedObs, days_ago(19)),
      line("r-broke", "regression", true, kGradedObs, days_ago(18)),
      line("r-broke", "regression", false, kGradedObs, days_ago(1)),
      // nothing graded inside the window: den 0, alarmed
      line("r-ungraded", "regression", true, kUngraded, days_ago(3)),
      // failing, but no row inside the window: not alarmed
      line("r-old", "regression", false, kGradedObs, days_ago(8)),
      // failing exactly at the window's open start: outside it
      line("r-edge", "regression", false, kGradedObs, days_ago(7)),
      // a capability failure never alarms
      line("c-fail", "capability", false, kGradedObs, days_ago(1)),
  }));
  const Json doc = report_fold(rows, 7, reference(), false, 3, nullptr);
  EXPECT_EQ(doc.at("regression_alarm"), Json::parse(R"(["r-broke","r-ungraded"])"));
  // Any alarmed task turns the exit code to 4; how many there are does not matter.
  EXPECT_EQ(report_exit_code(doc), 4);
  EXPECT_FALSE(doc.contains("graduation_eligible"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"no_data", "tiers", "tasks", "flakes", "regression_alarm"}));
  // r-healed is flaky with 1 of 2 over the whole history, although its window holds only the pass
  // and raises no alarm.
  EXPECT_EQ(doc.at("flakes"), Json::parse(R"(["r-broke","r-healed"])"));
  // The nine runs include one ungraded attempt, so the rate is 4 passes over 8 grades and not over
  // 9 runs.
  EXPECT_EQ(json_text::compact_dumps(doc.at("tiers").at("regression")), R"({"runs":9,"passes":4,"pass_rate":0.5})");
  EXPECT_FALSE(doc.at("no_data").get<bool>());
  EXPECT_EQ(report_exit_code(report_fold(rows_of(lines({line("r", "regression", true, kGradedObs, days_ago(1))})), 7,
                                         reference(), false, 3, nullptr)),
            0);
}

// The plan and the streak are independent: the plan adds keys to the task rows, and the streak
// selects ids from the rows themselves.
TEST(EvalsReport, PlannedAttemptsAndGraduation) {
  const auto rows = rows_of(lines({
      line("A", "capability", true),
      line("A", "capability", true),
      line("g-late", "capability", false),
      line("g-late", "capability", true),
      line("g-late", "capability", true),
      line("g-late", "capability", true, kUngraded),  // any class counts toward the streak
      line("g-short", "capability", true),
      line("g-short", "capability", true),
      line("g-moved", "capability", true),
      line("g-moved", "capability", true),
      line("g-moved", "capability", true),
      line("g-moved", "regression", true),
  }));
  const Planned planned = {{"A", 5}};
  const Json doc = report_fold(rows, 7, reference(), true, 3, &planned);
  // g-late's newest three rows pass. A and g-short have just two rows each, and g-moved has the
  // passes but its newest row is in the regression tier.
  EXPECT_EQ(doc.at("graduation_eligible"), Json::parse(R"(["g-late"])"));
  // Uppercase sorts before lowercase, which puts A at index 0 and g-late at index 1.
  const Json& a = doc.at("tasks").at(0);
  ASSERT_EQ(a.at("task_id"), "A");
  // Two runs out of five planned leave three missing, and 2 / 5 gives 0.4.
  EXPECT_EQ(json_text::compact_dumps(
                Json{{"e", a.at("expected_attempts")}, {"m", a.at("missing_attempts")}, {"c", a.at("completion")}}),
            R"({"e":5,"m":3,"c":0.4})");
  // g-late ran four times but is not in the plan, so its keys are present and zero.
  const Json& other = doc.at("tasks").at(1);
  EXPECT_EQ(
      json_text::compact_dumps(Json{
          {"e", other.at("expected_attempts")}, {"m", other.at("missing_attempts")}, {"c", other.at("completion")}}),
      R"({"e":0,"m":0,"c":0.0})");
  // A streak of zero asks for no passes, so every task whose newest tier is capability is
  // eligible; g-moved stays out.
  EXPECT_EQ(report_fold(rows, 7, reference(), true, 0, nullptr).at("graduation_eligible"),
            Json::parse(R"(["A","g-late","g-short"])"));
}

// Empty sections keep their types, an object for tiers and arrays elsewhere, so readers need no
// null checks. The text returns after its no_data line, which is why no graduation line follows
// even though the key is present.
TEST(EvalsReport, NoBaselineRowsIsNoData) {
  const Json doc = report_fold({}, 7, reference(), true, 3, nullptr);
  EXPECT_EQ(json_text::compact_dumps(doc),
            R"({"no_data":true,"tiers":{},"tasks":[],"flakes":[],"regression_alarm":[],"graduation_eligible":[]})");
  EXPECT_EQ(report_exit_code(doc), 0);
  EXPECT_EQ(report_text(doc), "evals report: no_data (no history yet)\n");
}

// The regression tier has 3 runs and 1 pass, but "none" adds nothing to the denominator, so the
// rate is 1 over 2. "none" prints pass^0 and FAIL without an alarm, because its one row is 30 days
// old. Tiers come out in name order and tasks in id order. The tier column pads to eleven
// characters and does not cut longer names. No task has five passes in a row, hence "none" as
// eligible.
TEST(EvalsReport, TextForm) {
  const auto rows = rows_of(lines({
      // runs 4, passes 2, den 2: the tier line shows 2/4 at 100%
      line("cap", "capability", true, kGradedObs),
      line("cap", "capability", true, kGradedObs),
      line("cap", "capability", false, kUngraded),
      line("cap", "capability", false, kUngraded),
      line("flaky", "regression", true, nullptr, days_ago(1)),
      line("flaky", "regression", false, nullptr, days_ago(1)),
      line("none", "regression", false, kUngraded, days_ago(30)),
      line("w", "a-tier-longer-than-eleven", true),
  }));
  const Json doc = report_fold(rows, 7, reference(), true, 5, nullptr);
  EXPECT_EQ(report_text(doc),
            "Evals report:\n"
            "  a-tier-longer-than-eleven: 1/1 pass (100%)\n"
            "  capability: 2/4 pass (100%)\n"
            "  regression: 1/3 pass (50%)\n"
            "    capability  cap: pass@1=100% pass^2=true [PASS]\n"
            "    regression  flaky: pass@1=50% pass^2=false [FLAKE]\n"
            "    regression  none: pass@1=0% pass^0=false [FAIL]\n"
            "    a-tier-longer-than-eleven w: pass@1=100% pass^1=true [PASS]\n"
            "  flakes: flaky\n"
            "  REGRESSION ALARM: flaky below 100%\n"
            "  graduation-eligible: none\n");
}

}  // namespace
}  // namespace jiv::evals_trend
