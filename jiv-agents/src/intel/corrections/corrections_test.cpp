// The scoring of corrections against the sessions that ended around them, and
// the verdict rows as the verb prints them.
#include "intel/corrections/corrections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace jiv::corrections_verify {
namespace {

using json_text::Json;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The default time of a correction in these tests; session offsets are counted from it in seconds.
const TimePoint kAt = TimePoint{} + seconds(1'767'225'600);  // 2026-01-01T00:00:00Z

// A negative offset ends the session before the correction and a positive one after it. A session
// scores its blocks plus one if it is unfinished, so ended(-30, 1, true) scores 2.
SessionEnd ended(long offset_s, std::uint64_t blocks, bool unfinished = false) {
  return SessionEnd{blocks, kAt + seconds(offset_s), unfinished};
}

// The sha is set directly, not parsed out of the details, so the scoring tests do not depend on
// the token reader.
AppliedCorrection correction(std::string file = "skills/x.md", TimePoint ts = kAt) {
  return AppliedCorrection{std::move(file), "fixed sha=abc", std::string("abc"), std::nullopt, ts};
}

// EXPECT_EQ does not stop the test, so at() is used: on an empty result it throws instead of
// reading past the end.
Verdict only(const std::vector<SessionEnd>& sessions) {
  auto v = score({correction()}, sessions);
  EXPECT_EQ(v.size(), 1u);
  return v.at(0);
}

TEST(CorrectionsScore, SidesTakeTheThreeNearestSessionsAndNeverTheOneAtTheInstant) {
  // Scores 2, 1, 0 before and 0, 0, 1 after; a fourth session before and one
  // after that are farther out, and one at the instant, are not used.
  const std::vector<SessionEnd> sessions = {ended(-40, 9),      ended(-30, 1, true), ended(-20, 1),
                                            ended(-10, 0),      ended(0, 7),         ended(10, 0),
                                            ended(20, 0),       ended(30, 0, true),  ended(40, 9)};
  const WindowMean before = window_mean(sessions, kAt, Side::Before);
  // The nearest three before are at -10, -20 and -30 with scores 0, 1 and 2, which makes 3 / 3 =
  // 1.0. Letting in the 9 at -40 would give 12 / 4 = 3.0.
  EXPECT_EQ(before.count, 3u);
  EXPECT_DOUBLE_EQ(before.mean, 1.0);
  const WindowMean after = window_mean(sessions, kAt, Side::After);
  EXPECT_EQ(after.count, 3u);
  EXPECT_DOUBLE_EQ(after.mean, 1.0 / 3.0);
  const Verdict v = only(sessions);
  EXPECT_EQ(v.verdict, "improved");
  ASSERT_TRUE(v.ratio);
  // The ratio is the mean after over the mean before, here (1/3) / 1.0, which is under 0.7 and so
  // counts as improved.
  EXPECT_DOUBLE_EQ(*v.ratio, 1.0 / 3.0);
  // Rounding happens only in the row; the verdict keeps the full value, as the check above shows.
  EXPECT_EQ(json_rows({v})[0]["ratio"].dump(), "0.3333");
  // Only the sessions at the instant: neither side has any.
  EXPECT_EQ(window_mean({ended(0, 4), ended(0, 5)}, kAt, Side::Before).count, 0u);
  EXPECT_EQ(window_mean({ended(0, 4), ended(0, 5)}, kAt, Side::After).count, 0u);
  // One nanosecond either way is a side.
  EXPECT_EQ(window_mean({SessionEnd{1, kAt - nanoseconds(1), false}}, kAt, Side::Before).count, 1u);
  EXPECT_EQ(window_mean({SessionEnd{1, kAt + nanoseconds(1), false}}, kAt, Side::After).count, 1u);
}

TEST(CorrectionsScore, TheRatioDecidesTheVerdict) {
  struct Case {
    const char* what;
    std::vector<SessionEnd> sessions;
    std::optional<double> ratio;
    const char* verdict;
    std::uint64_t before_n, after_n;
    double before, after;
  };
  // Infinity is the ratio when the mean before is zero and the mean after is not. With both at
  // zero the ratio is 1.0, so a quiet stretch that stays quiet is flat.
  const double inf = std::numeric_limits<double>::infinity();
  // Both bounds belong to flat: 7 / 10 and 13 / 10 stay flat, while (20/3) / 10 = 0.667 is
  // improved and (40/3) / 10 = 1.333 is worse. Fewer than three sessions on either side leaves no
  // ratio, yet the counts and means are still filled in, as in (1 + 2) / 2 = 1.5 for two before.
  const Case cases[] = {
      {"two before", {ended(-2, 1), ended(-1, 2), ended(1, 0), ended(2, 0), ended(3, 0)}, std::nullopt,
       "insufficient-data", 2, 3, 1.5, 0.0},
      {"none before", {ended(1, 1), ended(2, 1), ended(3, 1)}, std::nullopt, "insufficient-data", 0, 3, 0.0, 1.0},
      {"two after", {ended(-3, 1), ended(-2, 1), ended(-1, 1), ended(1, 4), ended(2, 0)}, std::nullopt,
       "insufficient-data", 3, 2, 1.0, 2.0},
      {"nothing either side", {ended(-3, 0), ended(-2, 0), ended(-1, 0), ended(1, 0), ended(2, 0), ended(3, 0)}, 1.0,
       "flat", 3, 3, 0.0, 0.0},
      {"from nothing to something",
       {ended(-3, 0), ended(-2, 0), ended(-1, 0), ended(1, 0, true), ended(2, 0), ended(3, 0)}, inf, "worse", 3, 3,
       0.0, 1.0 / 3.0},
      {"exactly 0.7", {ended(-3, 10), ended(-2, 10), ended(-1, 10), ended(1, 7), ended(2, 7), ended(3, 7)}, 0.7,
       "flat", 3, 3, 10.0, 7.0},
      {"exactly 1.3", {ended(-3, 10), ended(-2, 10), ended(-1, 10), ended(1, 13), ended(2, 13), ended(3, 13)}, 1.3,
       "flat", 3, 3, 10.0, 13.0},
      {"below 0.7", {ended(-3, 10), ended(-2, 10), ended(-1, 10), ended(1, 6), ended(2, 7), ended(3, 7)}, 2.0 / 3.0,
       "improved", 3, 3, 10.0, 20.0 / 3.0},
      {"past 1.3", {ended(-3, 10), ended(-2, 10), ended(-1, 10), ended(1, 14), ended(2, 13), ended(3, 13)},
       4.0 / 3.0, "worse", 3, 3, 10.0, 40.0 / 3.0},
  };
  for (const auto& c : cases) {
    const Verdict v = only(c.sessions);
    EXPECT_EQ(v.verdict, c.verdict) << c.what;
    EXPECT_EQ(v.ratio.has_value(), c.ratio.has_value()) << c.what;
    // The values are compared only when both exist; the check above has already reported a
    // mismatch in presence.
    if (v.ratio && c.ratio) {
      // EXPECT_NEAR subtracts its arguments, and infinity less infinity is not a number, so an
      // infinite ratio needs an exact comparison.
      if (std::isinf(*c.ratio))
        EXPECT_EQ(*v.ratio, *c.ratio) << c.what;
      else
        EXPECT_NEAR(*v.ratio, *c.ratio, 1e-12) << c.what;
    }
    // What the row writes: no ratio, or an infinite one, is null.
    EXPECT_EQ(json_rows({v})[0]["ratio"].is_null(), !c.ratio || std::isinf(*c.ratio)) << c.what;
    EXPECT_EQ(v.sessions_before, c.before_n) << c.what;
    EXPECT_EQ(v.sessions_after, c.after_n) << c.what;
    EXPECT_DOUBLE_EQ(v.before, c.before) << c.what;
    EXPECT_DOUBLE_EQ(v.after, c.after) << c.what;
  }
}

TEST(CorrectionsScore, VerdictsCopyTheCorrectionsInTheirOrder) {
  const TimePoint later = kAt + seconds(100);
  const std::vector<AppliedCorrection> corrections = {correction("b.md"), correction("a.md"),
                                                      correction("c.md", later)};
  // With no sessions at all each correction still gets its verdict, so the output lines up with
  // the input by index.
  const auto v = score(corrections, {});
  ASSERT_EQ(v.size(), 3u);
  // The first two share one instant, and "b.md" stays ahead of "a.md", so ties are not broken by
  // file name.
  EXPECT_EQ(v[0].file, "b.md");
  EXPECT_EQ(v[1].file, "a.md");
  EXPECT_EQ(v[2].file, "c.md");
  EXPECT_EQ(v[2].ts, later);
  EXPECT_EQ(v[0].details, "fixed sha=abc");
  EXPECT_EQ(v[0].sha, std::optional<std::string>("abc"));
  EXPECT_EQ(v[0].ref, std::nullopt);
}

TEST(CorrectionsRows, KeysInOrderRoundedToFourDecimalsWithNullsForWhatIsAbsent) {
  Verdict v;
  v.ratio = 2.0 / 3.0;
  v.file = "rules/git.md";
  v.details = "d";
  v.ref = "main";
  v.verdict = "improved";
  v.before = 1.5;
  v.after = 1.0;
  v.sessions_before = 3;
  v.sessions_after = 3;
  v.ts = kAt;
  // The copies differ from the first verdict only in ratio and time, so each later row isolates
  // one formatting rule.
  Verdict inf = v;
  inf.ratio = std::numeric_limits<double>::infinity();
  // The fraction of a second is written in groups of three digits, as many as the value needs: 250
  // milliseconds gives ".250", one microsecond ".000001" and five nanoseconds ".000000005".
  inf.ts = kAt + std::chrono::milliseconds(250);
  Verdict none = v;
  none.ratio = std::nullopt;
  none.ts = kAt + std::chrono::microseconds(1);
  Verdict nanos = v;
  nanos.ts = kAt + nanoseconds(5);
  const Json rows = json_rows({v, inf, none, nanos});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].dump(),
            R"({"ts":"2026-01-01T00:00:00+00:00","file":"rules/git.md","details":"d","sha":null,"ref":"main",)"
            R"("before":1.5,"after":1.0,"ratio":0.6667,"verdict":"improved","sessions_before":3,"sessions_after":3})");
  EXPECT_EQ(rows[1]["ratio"], nullptr);
  EXPECT_EQ(rows[1]["ts"], "2026-01-01T00:00:00.250+00:00");
  EXPECT_EQ(rows[2]["ratio"], nullptr);
  EXPECT_EQ(rows[2]["ts"], "2026-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(rows[3]["ts"], "2026-01-01T00:00:00.000000005+00:00");
  // No verdicts must still print as an array, not as null.
  EXPECT_EQ(json_rows({}).dump(), "[]");
}

TEST(CorrectionsRows, RoundingIsHalfAwayFromZero) {
  // The negative pair mirrors the positive one, so rounding works on the magnitude: -0.66666 goes
  // to -0.6667, not up to -0.6666.
  const std::pair<double, double> cases[] = {{2.0 / 3.0, 0.6667}, {-2.0 / 3.0, -0.6667}, {1.0 / 3.0, 0.3333},
                                             {1.23456, 1.2346},   {1.23444, 1.2344},    {5.0, 5.0}};
  for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(round4(in), want) << in;
}

TEST(CorrectionsRows, TheLastTokenOfItsKeyGivesTheDetail) {
  struct Case {
    const char* details;
    std::optional<std::string> sha;
  };
  // The key has to begin a blank-separated token, so "xsha=1" does not count, and a tab separates
  // as well as a space. A key with nothing after it gives an empty string, which is distinct from
  // no token.
  const Case cases[] = {
      {"no token here", std::nullopt},
      {"commit sha=", std::string()},
      {"sha=one then sha=two", std::string("two")},
      {"xsha=1 sha:2", std::nullopt},
      {"\tsha=a1\tref=main", std::string("a1")},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_token(c.details, "sha="), c.sha) << c.details;
  // The value runs to the next blank or the end, so a slash stays part of it.
  EXPECT_EQ(detail_token("sha=a ref=feature/x", "ref="), std::optional<std::string>("feature/x"));
}

}  // namespace
}  // namespace jiv::corrections_verify
