// The trend of the last two stale windows, its text, and the health summary.
#include "evals/trend/trend.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "evals/trend/testing/history_rows.h"

namespace jiv::evals_trend {
namespace {

using testing::days_ago;
using testing::instant;
using testing::reference;
using testing::rows_of;

// Checks the trend fold, the window arithmetic and the health summary against small made-up
// histories, comparing documents and text exactly. `stamped` writes one row as JSON; `array_of`
// joins rows into the array that `rows_of` turns into input for the fold tests, while the summary
// test writes the same rows as lines of a file, since `summary_payload` takes a path. Times are
// given as days before a fixed reference time, 2025-06-15T12:00:00Z, so no result depends on the
// clock.
std::string stamped(const char* task, const char* tier, bool pass, const std::string& ts) {
  return std::string(R"({"task_id":")") + task + R"(","tier":")" + tier + R"(","pass":)" + (pass ? "true" : "false") +
         (ts.empty() ? std::string() : R"(,"ts":")" + ts + "\"") + "}";
}

// A size above 1 means something already follows the opening bracket, so the comma goes before
// every row but the first; no rows give `[]`.
std::string array_of(const std::vector<std::string>& each) {
  std::string out = "[";
  for (const auto& l : each) out += (out.size() > 1 ? "," : "") + l;
  return out + "]";
}

TEST(TrendFold, WindowBoundsAndTaskEntries) {
  // With 7 days the recent window is (8 June 12:00, 15 June 12:00] and the prior one (1 June
  // 12:00, 8 June 12:00]. The row without a time belongs to neither, so its task shows up neither
  // in `tasks` nor in the two missing lists.
  const auto rows = rows_of(array_of({
      stamped("edges", "capability", true, days_ago(3)),    // recent
      stamped("edges", "capability", true, days_ago(7)),    // prior: the recent window's open start
      stamped("edges", "capability", false, days_ago(14)),  // neither: the prior window's open start
      stamped("edges", "capability", false, days_ago(-1)),  // neither: after the reference time
      stamped("up", "regression", true, days_ago(8)),
      stamped("up", "regression", false, days_ago(9)),
      stamped("up", "regression", true, days_ago(1)),
      stamped("up", "regression", true, days_ago(2)),
      stamped("up", "regression", true, days_ago(3)),
      stamped("up", "regression", false, days_ago(4)),
      stamped("new", "regression", true, days_ago(1)),
      stamped("gone", "regression", true, days_ago(10)),
      stamped("undated", "regression", false, ""),
  }));
  const Trend t = trend_fold(rows, 7, reference());
  // Comparing the dumped text pins the order of the members as well as their values. For `up`, the
  // rows 8 and 9 days old give 1 of 2 in the prior window, and those 1 to 4 days old give 3 of 4
  // in the recent one, so the delta is 0.75 - 0.5 = 0.25.
  EXPECT_EQ(
      json_text::compact_dumps(t.document.at("tasks")),
      R"({"edges":{"prior":{"runs":1,"pass_at_1":1.0},"recent":{"runs":1,"pass_at_1":1.0},"delta":0.0,"verdict":"unchanged"},)"
      R"("up":{"prior":{"runs":2,"pass_at_1":0.5},"recent":{"runs":4,"pass_at_1":0.75},"delta":0.25,"verdict":"improved"}})");
  // A task seen in one window alone has nothing to be compared with, so it is listed by name here
  // instead of getting an entry with a delta.
  EXPECT_EQ(t.document.at("missing_in_prior"), Json::parse(R"(["new"])"));
  EXPECT_EQ(t.document.at("missing_in_recent"), Json::parse(R"(["gone"])"));
  EXPECT_EQ(t.document.at("window_days"), 7);
  EXPECT_EQ(t.document.at("prior_start"), "2025-06-01T12:00:00+00:00");
  EXPECT_EQ(t.document.at("recent_start"), "2025-06-08T12:00:00+00:00");
  // `up` is a regression task still below 100%, but its rate rose, so it does not count as
  // regressed.
  EXPECT_TRUE(t.regressed.empty());
  EXPECT_EQ(trend_text(t.document),
            "Eval trend: prior since 2025-06-01T12:00:00+00:00, recent since 2025-06-08T12:00:00+00:00\n"
            "  edges  prior 100% (1)  recent 100% (1)  delta=+0.00  unchanged\n"
            "  up  prior 50% (2)  recent 75% (4)  delta=+0.25  improved\n"
            "  missing in prior: new\n"
            "  missing in recent: gone\n");

  // A fraction of a second in the reference time shows in the bounds, in as few digits as it needs.
  const Trend frac = trend_fold({}, 1, instant("2025-06-15T12:00:00.25+02:00"));
  // The offset is taken off first: 12:00:00.25+02:00 is 10:00:00.25 UTC, and two windows of one
  // day lead back to 13 June.
  EXPECT_EQ(frac.document.at("prior_start"), "2025-06-13T10:00:00.250+00:00");
  EXPECT_EQ(
      json_text::compact_dumps(frac.document),
      R"({"window_days":1,"prior_start":"2025-06-13T10:00:00.250+00:00","recent_start":"2025-06-14T10:00:00.250+00:00",)"
      R"("tasks":{},"missing_in_prior":[],"missing_in_recent":[],"regressed":[],"regression_alarm":[]})");
}

TEST(TrendFold, RegressedOnlyForTasksWhoseNewestTierIsRegression) {
  // `cap` and `reg` both fall from 1 of 1 ten days ago to 0 of 1 two days ago; the rows 30 and 40
  // days old touch no window and serve to set the newest tier by file order. That makes `reg` the
  // regression task in the regressed list. The alarm looks at the recent window's own rows, where
  // the failing regression row is `cap`'s, so it names the other task.
  const auto rows = rows_of(array_of({
      stamped("cap", "regression", true, days_ago(10)),
      stamped("cap", "regression", false, days_ago(2)),
      stamped("cap", "capability", true, days_ago(30)),  // newest in file order, outside both windows
      stamped("reg", "capability", true, days_ago(10)),
      stamped("reg", "capability", false, days_ago(2)),
      stamped("reg", "regression", false, days_ago(40)),
  }));
  const Trend t = trend_fold(rows, 7, reference());
  EXPECT_EQ(t.regressed, (std::vector<std::string>{"reg"}));
  // The verdict ignores the tier: `cap` still reads as regressed in its entry, and the tier
  // decides just whether it joins the list.
  EXPECT_EQ(t.document.at("tasks").at("cap").at("verdict"), "regressed");
  EXPECT_EQ(t.document.at("tasks").at("cap").at("delta"), -1.0);
  EXPECT_EQ(t.document.at("regressed"), Json::parse(R"(["reg"])"));
  EXPECT_NE(trend_text(t.document)
                .find("  reg  prior 100% (1)  recent 0% (1)  delta=-1.00  regressed\n"
                      "  REGRESSED: reg\n"),
            std::string::npos);
  // The alarm: the report's, over the recent window.
  EXPECT_EQ(t.document.at("regression_alarm"), Json::parse(R"(["cap"])"));

  // A negative window holds nothing.
  const Trend none = trend_fold(rows, -3, reference());
  // With -3 days the recent window starts three days after the reference time and ends at it, so
  // no instant can lie inside.
  EXPECT_TRUE(none.document.at("tasks").empty());
  EXPECT_TRUE(none.regressed.empty());
}

TEST(WindowBounds, SpansAnInstantCannotHoldAreRefused) {
  // Two windows of 7 days go back 14 days, from 15 June to 1 June; a negative count moves forward
  // instead, to 22 June.
  EXPECT_EQ(days_before(reference(), 7, 2), instant("2025-06-01T12:00:00Z"));
  EXPECT_EQ(days_before(reference(), -7, 1), instant("2025-06-22T12:00:00Z"));
  // 106,751,991,168 days are 9,223,372,036,915,200,000 milliseconds, just above the largest signed
  // 64-bit value; one day fewer still fits.
  EXPECT_EQ(days_before(reference(), 106'751'991'168, 1), std::nullopt);
  EXPECT_EQ(days_before(reference(), -106'751'991'168, 1), std::nullopt);
  // Within the span limit but beyond the instants a clock reading holds.
  EXPECT_EQ(days_before(reference(), 106'751'991'167, 1), std::nullopt);
  // One window of 70,000 days reaches back about 191 years and can be held, two reach back about
  // 383 and cannot. A caller that needs both windows therefore has to check both.
  EXPECT_EQ(days_before(reference(), 70'000, 2), std::nullopt);
  EXPECT_NE(days_before(reference(), 70'000, 1), std::nullopt);
}

TEST(SummaryPayload, HealthOfTheBaselineHistory) {
  namespace fs = std::filesystem;
  const fs::path history = jiv::testing::tree() / "evals-history.jsonl";
  jiv::testing::write_file(history, stamped("r1", "regression", true, days_ago(12)) + "\n" +
                                        stamped("r1", "regression", false, days_ago(10.5)) + "\n" +
                                        // a newer regression row of a variant is not the baseline's
                                        R"({"task_id":"r1","tier":"regression","variant":"v2","ts":")" + days_ago(1) +
                                        "\"}\n" + stamped("f", "capability", true, "") + "\n" +
                                        stamped("f", "capability", false, "") + "\n");
  const Json s = summary_payload(history.string(), 7, reference());
  // The v2 row is left out, so there are 4 rows and the newest regression row is 10.5 days old,
  // past the 7-day window and hence stale. `r1` passed once in two runs, giving 0.5, and both `r1`
  // and `f` have a pass and a failure, giving 2 flakes. The alarm stays empty because no dated
  // baseline row falls within the last 7 days.
  EXPECT_EQ(json_text::compact_dumps(s),
            R"({"regression_alarm":[],"regressed":[],"regression_pass_rate":0.5,"flake_count":2,"row_count":4,)"
            R"("never_ran":false,"age_days":10.5,"stale":true})");
  std::ostringstream line;
  print_summary(line, history.string(), 7, reference());
  EXPECT_EQ(line.str(), json_text::compact_dumps(s) + "\n");
  // The same reading at a time given in milliseconds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reference().time_since_epoch()).count();
  // The reference time is a whole second, so nothing is lost in milliseconds and the two overloads
  // must agree exactly.
  EXPECT_EQ(summary_payload(history.string(), 7, static_cast<std::int64_t>(ms)), s);

  // An empty `text` stands for a history that does not exist. Without a dated regression row the
  // age is null, and an unknown age is not stale.
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"no history at all", "",
       R"({"regression_alarm":[],"regressed":[],"regression_pass_rate":null,"flake_count":0,"row_count":0,)"
       R"("never_ran":true,"age_days":null,"stale":false})"},
      {"regression rows without a time", stamped("r", "regression", true, "") + "\n",
       R"({"regression_alarm":[],"regressed":[],"regression_pass_rate":1.0,"flake_count":0,"row_count":1,)"
       R"("never_ran":false,"age_days":null,"stale":false})"},
      // 129.9 s: whole seconds first (129 s is 0.001493 days), so 0.001 and not 0.002
      {"age truncated to whole seconds", stamped("r", "regression", true, "2025-06-15T11:57:50.1Z") + "\n",
       R"({"regression_alarm":[],"regressed":[],"regression_pass_rate":1.0,"flake_count":0,"row_count":1,)"
       R"("never_ran":false,"age_days":0.001,"stale":false})"},
  };
  for (const auto& c : cases) {
    const fs::path p = jiv::testing::tree() / "case.jsonl";
    // The cases share one path, so the file is removed first; otherwise the case without a history
    // could read an earlier one.
    fs::remove(p);
    if (!c.text.empty()) jiv::testing::write_file(p, c.text);
    EXPECT_EQ(json_text::compact_dumps(summary_payload(p.string(), 7, reference())), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::evals_trend
